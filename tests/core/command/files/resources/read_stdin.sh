#!/bin/sh
cat
echo "stdin ended"

#!/bin/sh
echo "only on standard output"
exit 1

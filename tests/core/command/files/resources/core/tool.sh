#!/bin/sh
echo "tool in core"

#!/bin/sh
echo "partial result"
echo "something broke" >&2
exit 3

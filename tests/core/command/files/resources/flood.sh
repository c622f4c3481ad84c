#!/bin/sh
# Fills the error stream first, then the output stream: a reader that drains only one of them
# at a time blocks forever.
head -c "$1" /dev/zero | tr '\0' 'e' >&2
head -c "$1" /dev/zero | tr '\0' 'o'
head -c "$1" /dev/zero | tr '\0' 'e' >&2

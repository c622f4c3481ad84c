#!/bin/sh
printf 'ok \377\376 \342\202 end\n'
printf 'err \300\257\n' >&2
exit "${1:-0}"

#!/bin/sh
# Lists the descriptors open in this shell (0, 1, 2 and none of the parent's).
cd /proc/$$/fd && ls

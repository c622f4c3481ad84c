#!/bin/sh
# Stand-in for the desktop's default handler: records its arguments, one per line.
for a in "$@"; do
  printf '%s\n' "$a"
done > "$TOLVANY_TEST_OPEN_LOG.part"
mv "$TOLVANY_TEST_OPEN_LOG.part" "$TOLVANY_TEST_OPEN_LOG"

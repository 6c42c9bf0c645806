#!/bin/sh
# Prints ctest's result as the plain line "N passed, M failed".
log="$1"
line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
[ -n "$line" ] || { echo "0 passed, 1 failed"; exit 0; }
failed=$(printf '%s\n' "$line" | sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/')
total=$(printf '%s\n' "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
echo "$((total - failed)) passed, $failed failed"

#!/bin/sh
# Prints ctest's result as the plain line "N passed, M failed".
log="$1"
line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
[ -n "$line" ] || { echo "0 passed, 1 failed"; exit 0; }
# With --repeat until-pass, a test that failed and then passed shows both.
grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Exception)' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' |
    sort -u | while read -r name; do
        if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log"; then
            echo "passed when run again: $name"
        fi
    done
# GoogleTest's DISABLED_ tests are child programs that other tests start (a
# process to end at a chosen moment, an earlier run); ctest lists them as not run.
disabled=$(grep -cE '^[[:space:]]+[0-9]+ - .*\(Disabled\)' "$log")
[ "$disabled" -gt 0 ] &&
    echo "the $disabled tests marked (Disabled) above are child programs that other tests start, not tests of their own"
failed=$(printf '%s\n' "$line" | sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/')
total=$(printf '%s\n' "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
echo "$((total - failed)) passed, $failed failed"

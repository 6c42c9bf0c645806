#!/bin/sh
# Prints ctest's result as the plain line "N passed, M failed", summed over the
# logs given (one ctest run each: the shipped build's, the checked build's).
# A log without ctest's result line counts as one failure.
passed=0
failed=0
for log in "$@"; do
    build=$(basename "$(dirname "$log")")
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null | tail -n 1)
    if [ -z "$line" ]; then
        echo "no test result in $log"
        failed=$((failed + 1))
        continue
    fi
    # With --repeat until-pass, a test that failed and then passed shows both.
    grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Exception)' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' |
        sort -u | while read -r name; do
            if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log"; then
                echo "passed when run again: $name ($build)"
            fi
        done
    # GoogleTest's DISABLED_ tests are child programs that other tests start (a
    # process to end at a chosen moment, an earlier run); ctest lists them as not run.
    disabled=$(grep -cE '^[[:space:]]+[0-9]+ - .*\(Disabled\)' "$log")
    [ "$disabled" -gt 0 ] &&
        echo "the $disabled tests marked (Disabled) in $build are child programs that other tests start, not tests of their own"
    log_failed=$(printf '%s\n' "$line" | sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/')
    log_total=$(printf '%s\n' "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
    passed=$((passed + log_total - log_failed))
    failed=$((failed + log_failed))
done
[ $# -gt 0 ] || failed=1
echo "$passed passed, $failed failed"

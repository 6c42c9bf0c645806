#!/bin/sh
# The module's binary contract: exactly the four exports, undecorated, and no
# runtime DLL of the compiler among its imports.
dll="$1"
dump=$(x86_64-w64-mingw32-objdump -p "$dll") || exit 1
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
expected="modInitialize modNotifyExit modParsePolicy modRun "
if [ "$exports" != "$expected" ]; then
    echo "exports are '$exports', expected '$expected'"
    exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
echo "imports: $imports"
for runtime in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    if printf '%s' "$imports" | grep -qi "$runtime"; then
        echo "imports $runtime: the runtime must be linked statically"
        exit 1
    fi
done
# The packet service is reached only through the host's loader.
if printf '%s' "$imports" | grep -qi 'WqNetService'; then
    echo "imports WqNetService.dll directly"
    exit 1
fi
echo "ok"

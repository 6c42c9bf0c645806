#!/bin/sh
# Writes package/THIRD-PARTY-NOTICES.txt from the copyright files of the
# Debian packages whose code the shipped binaries link statically. Run it again
# after the toolchain's packages change, and commit the result: the package
# takes the committed file, so that it does not depend on the build machine.
#
# Statically linked: libstdc++ and libgcc (GCC's runtime, GPLv3 with the GCC
# Runtime Library Exception), winpthreads and the mingw-w64 C runtime start-up
# and support code (mingw-w64-x86-64-dev), zlib (wqpatch.exe and wqzip.exe).
set -e
here=$(cd "$(dirname "$0")" && pwd)
doc=/usr/share/doc
gcc_copyright=$doc/gcc-mingw-w64-base/copyright
mingw_copyright=$doc/mingw-w64-x86-64-dev/copyright
zlib_copyright=$doc/libz-mingw-w64-dev/copyright
gpl3=/usr/share/common-licenses/GPL-3
for file in $gcc_copyright $mingw_copyright $zlib_copyright $gpl3; do
    [ -f "$file" ] || { echo "missing $file" >&2; exit 1; }
done

version() { dpkg-query -W -f='${Version}' "$1"; }

# The paragraphs of a machine-readable copyright file whose first line matches.
paragraphs() {
    awk -v pattern="$2" 'BEGIN { RS = ""; ORS = "\n\n" } $0 ~ "^(" pattern ")" { print }' "$1"
}

# The lines of a file from the first matching the first pattern up to, not
# including, the first after it matching the second.
lines_between() {
    awk -v from="$2" -v to="$3" 'on && $0 ~ to { exit } $0 ~ from { on = 1 } on { print }' "$1"
}

rule() { printf '%s\n' "========================================================================"; }

out=$here/THIRD-PARTY-NOTICES.txt
{
    cat <<'HEAD'
Third-party notices

The binaries of this package (webaccess.dll, wqurllib.exe, wqpatch.exe,
wqzip.exe) link the following third-party code statically. Their notices and
licence terms follow, taken from the copyright files of the Debian packages the
binaries were built with.

  1. GCC runtime: libstdc++ and libgcc (all binaries)
  2. mingw-w64 runtime: C runtime start-up and support code (all binaries)
  3. winpthreads (all binaries)
  4. zlib (wqpatch.exe and wqzip.exe)
  5. The GNU General Public License, version 3 (referred to by 1)

HEAD
    rule
    echo "1. GCC runtime: libstdc++ and libgcc"
    echo "   from the Debian package gcc-mingw-w64-base $(version gcc-mingw-w64-base)"
    rule
    echo
    lines_between $gcc_copyright '^GCC is Copyright' '^The libbacktrace library'
    lines_between $gcc_copyright '^GCC RUNTIME LIBRARY EXCEPTION' '^libquadmath'
    rule
    echo "2. mingw-w64 runtime"
    echo "   from the Debian package mingw-w64-x86-64-dev $(version mingw-w64-x86-64-dev)"
    rule
    echo
    paragraphs $mingw_copyright 'Files: \\*'
    paragraphs $mingw_copyright 'Files: mingw-w64-crt/(crt|gdtoa|math/s_erf|misc/basename|stdio/strtok_r)'
    rule
    echo "3. winpthreads"
    echo "   from the Debian package mingw-w64-x86-64-dev $(version mingw-w64-x86-64-dev)"
    rule
    echo
    paragraphs $mingw_copyright 'Files: mingw-w64-libraries/winpthreads/(\\*|include|src)'
    rule
    echo "   Licence texts named above"
    rule
    echo
    paragraphs $mingw_copyright 'License: (BSD-3-clause|expat|public-domain)\n'
    rule
    echo "4. zlib"
    echo "   from the Debian package libz-mingw-w64-dev $(version libz-mingw-w64-dev)"
    rule
    echo
    paragraphs $zlib_copyright 'Files: \\*|License: Zlib'
    rule
    echo "5. GNU General Public License, version 3"
    echo "   from /usr/share/common-licenses/GPL-3"
    rule
    echo
    cat $gpl3
} >"$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $out"

#!/bin/sh
# Installs what the build and the tests need on a Debian machine, only when missing.
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-x86-64-posix"
[ -x /usr/lib/wine/wine64 ] || need="$need wine64"
[ -d /usr/src/googletest/googletest ] || need="$need googletest"
[ -f /usr/x86_64-w64-mingw32/lib/libz.a ] || need="$need libz-mingw-w64-dev"
[ -d /usr/share/i18n/charmaps ] && [ -f /usr/share/i18n/locales/zh_CN ] || need="$need locales"
command -v make >/dev/null 2>&1 || need="$need make"
# The demo host's end-to-end tests (their Chromium test installs the browser itself).
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v curl >/dev/null 2>&1 || need="$need curl"
for extra in $WA_EXTRA_PACKAGES; do
    dpkg -s "$extra" >/dev/null 2>&1 || need="$need $extra"
done
if [ -n "$need" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages:$need (run as root to install them)" >&2
        exit 1
    fi
    echo "installing:$need"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi
# Wine takes the ANSI code page from the locale: zh_CN.GBK gives 936.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.gbk$'; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "locale zh_CN.GBK missing (run as root to generate it)" >&2
        exit 1
    fi
    localedef -i zh_CN -f GBK zh_CN.GBK
fi

#!/bin/sh
# Records the demo capture (../install/capture/demo.pcap): real requests of
# curl and headless Chromium to public host names, every one of them resolved
# to a local python3 http.server on 127.0.0.1:80, captured with tcpdump on lo.
# No packet leaves the machine. Needs root (port 80, tcpdump).
#   sh demo/capture-source/record.sh [output.pcap]
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../install/capture/demo.pcap}
work=$(mktemp -d)
trap 'kill $server $dump 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/site/video" "$work/site/flash" "$work/site/china"
printf '<html><body><h1>origin</h1></body></html>\n' > "$work/site/index.html"
cp "$work/site/index.html" "$work/site/video/index.html"
cp "$work/site/index.html" "$work/site/flash/index.html"
cp "$work/site/index.html" "$work/site/china/index.html"
python3 -m http.server 80 --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server=$!
tcpdump -i lo -s 0 -U -w "$work/raw.pcap" 'tcp dst port 80 and (tcp[tcpflags] & tcp-push != 0)' 2>/dev/null &
dump=$!
sleep 1
get() {  # get <host> <path> [curl options...]
    host=$1; path=$2; shift 2
    curl -s -o /dev/null --max-time 5 --resolve "$host:80:127.0.0.1" "$@" "http://$host$path" || true
}
get www.baidu.com /s?wd=debian
get news.sina.com.cn /china/
get www.bilibili.com /video/BV1GJ411x7h7
get www.taobao.com /
get www.williamhill.com /
get www.4399.com /flash/
get www.douyin.com /
get www.kuaishou.com /
get www.zhihu.com /api/v4/answers -d 'content=hello' -e http://www.zhihu.com/question/1
get github.com /debian
get www.example.org /
get www.bet365.com /
get stake.com /
get www.twitch.tv /directory
get www.bilibili.com /video/BV1GJ411x7h7
get www.baidu.com / -0
get nordvpn.com /
get mail.qq.com /
get www.jd.com /
# A browser: a page load with its own headers (and any follow-up requests).
for url in http://www.douban.com/ http://www.youtube.com/; do
    timeout 20 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --host-resolver-rules="MAP * 127.0.0.1" --dump-dom "$url" >"$work/chromium.log" 2>&1 || echo "chromium failed on $url: $(tail -2 "$work/chromium.log")"
done
sleep 1
kill $dump; wait $dump 2>/dev/null || true
# The browser's own background requests (its update checks) carry details of
# this machine: they are left out, the page loads stay.
python3 - "$work/raw.pcap" "$out" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = [data[:24]]
pos = 24
while pos + 16 <= len(data):
    n = struct.unpack('<I', data[pos + 8:pos + 12])[0]
    packet = data[pos:pos + 16 + n]
    pos += 16 + n
    if b'.google.com\r\n' in packet or b'.googleapis.com\r\n' in packet:
        continue
    out.append(packet)
open(sys.argv[2], 'wb').write(b''.join(out))
PY
echo "wrote $out"

#!/usr/bin/env python3
"""End to end through the demo host's proxy with curl: a redirected host gets
the module's page, a passed one the origin's content, a dropped one a refusal;
the audit and prompt logs show them; a patch delivered while the proxy runs
changes the next answers.

    proxy_test.py <source dir> <build dir>
"""

import sys

from demohost import Checks, DemoHost, Origin, ORIGIN_BODY, curl

check = Checks()


def page_text(body):
    return body.decode("gbk", "replace")


def main(source_dir, build_dir):
    origin = Origin()
    host = DemoHost(source_dir, build_dir, origin.port)
    try:
        # (url, expected status, what the answer must hold)
        cases = [
            ("http://www.williamhill.com/x", 200, "站点类别[博彩],网页地址[www.williamhill.com/x]"),
            ("http://www.baidu.com/s?wd=debian", 200, None),
            ("http://www.4399.com/flash/", 403, None),
            ("http://www.douyin.com/", 200, "站点类别[工作时间禁止],网页地址[www.douyin.com/]"),
            ("http://www.bet365.com/", 200, None),
        ]
        for url, status, page in cases:
            got_status, content_type, body = curl(host.port, url)
            check(got_status == status, "%s: status %d, expected %d" % (url, got_status, status))
            if page:
                check(content_type == "text/html; charset=gb2312",
                      "%s: content type %r" % (url, content_type))
                check(page in page_text(body), "%s: page %r lacks %r" % (url, page_text(body), page))
                check("根据单位的上网管理规定" in page_text(body),
                      "%s: page lacks the policy's notice" % url)
            elif status == 200:
                check(body == ORIGIN_BODY, "%s: expected the origin's content, got %r" % (url, body))
        check(("www.baidu.com", "/s?wd=debian") in origin.seen,
              "the origin saw %r" % origin.seen)
        check(not any(h == "www.4399.com" for h, _ in origin.seen),
              "a dropped request reached the origin")

        # The patch moves bet365.com from 体育 to 博彩 (renamed 网络博彩).
        host.deliver_patch()
        check(host.wait_for_output("patch: the module installed the library update", 60),
              "the patch was not installed:\n" + host.text())
        got_status, content_type, body = curl(host.port, "http://www.bet365.com/")
        check(got_status == 200 and "站点类别[网络博彩]" in page_text(body),
              "after the patch bet365.com should get the page, got %d %r" %
              (got_status, page_text(body)))
        got_status, _, body = curl(host.port, "http://www.williamhill.com/y")
        check("站点类别[网络博彩]" in page_text(body),
              "after the patch the category's new name should show, got %r" % page_text(body))
    finally:
        output = host.stop()
        origin.close()
    print(output)

    audit = host.log("audit.log")
    prompts = host.log("prompt.log")
    for needle in ['url="www.williamhill.com/x"', 'type="博彩"', 'url="www.4399.com/flash/"',
                   'type="网络游戏" action="2"', 'url="www.douyin.com/"', 'type="网络博彩"']:
        check(needle in audit, "the audit log lacks %s:\n%s" % (needle, audit))
    for needle in ["站点类别[网络游戏]，网页地址[www.4399.com/flash/]", "请求被阻断",
                   "站点类别[工作时间禁止]，网页地址[www.douyin.com/]", "请求被重定向"]:
        check(needle in prompts, "the prompt log lacks %s:\n%s" % (needle, prompts))
    check("www.baidu.com" not in audit, "a request the policy does not log was audited")
    host.cleanup()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

#!/usr/bin/env python3
"""An `xray` for the engines directory that runs Debian's v2ray (4.34) on the
router client's document.

The command line `xray run -c FILE` (or `-c stdin:`) becomes
`v2ray -config stdin:` with the document handed over through a pipe, so no
temporary file is left and the process the supervisor started is v2ray
itself (exec), which stopping the client kills.

v2ray 4.34 does not know two features of the documents: the flat outbound
settings (address, port and credentials directly in `settings`) and the
transport name "raw" (its name is "tcp"). Both are rewritten to the older
forms; nothing else is touched.
"""

import json
import os
import sys


def arg_after(flags):
    args = sys.argv[1:]
    for i, a in enumerate(args):
        if a in flags and i + 1 < len(args):
            return args[i + 1]
    return None


def older_form(doc):
    for o in doc.get("outbounds") or []:
        s = o.get("settings")
        proto = o.get("protocol")
        if isinstance(s, dict) and "address" in s:
            if proto in ("vmess", "vless"):
                user = {"id": s.pop("id", "")}
                for k in ("alterId", "security", "encryption", "flow", "level"):
                    if k in s:
                        user[k] = s.pop(k)
                if proto == "vmess":
                    user.setdefault("alterId", 0)
                s["vnext"] = [{"address": s.pop("address"), "port": s.pop("port"), "users": [user]}]
            elif proto in ("shadowsocks", "trojan", "socks", "http"):
                server = {k: s.pop(k) for k in list(s) if k not in ("servers",)}
                s["servers"] = [server]
        ss = o.get("streamSettings")
        if isinstance(ss, dict) and ss.get("network") == "raw":
            ss["network"] = "tcp"
            if "rawSettings" in ss:
                ss["tcpSettings"] = ss.pop("rawSettings")
    return doc


def main():
    path = arg_after(("-c", "-config"))
    if not path:
        print("xray wrapper: no -c", file=sys.stderr)
        sys.exit(2)
    text = sys.stdin.read() if path == "stdin:" else open(path).read()
    data = json.dumps(older_form(json.loads(text))).encode()
    r, w = os.pipe()
    os.write(w, data)  # a document fits in the pipe's buffer
    os.close(w)
    os.dup2(r, 0)
    os.close(r)
    os.execvp("v2ray", ["v2ray", "-config", "stdin:"])


if __name__ == "__main__":
    main()

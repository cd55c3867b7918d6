#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/): small, valid
examples of what each reader really gets, in the input layout each target's comment
describes. Run again after changing a layout; the files are kept in the tree."""
import base64
import json
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
DELIM = b"^^2552*1814^^"


def js(v):
    return json.dumps(v, separators=(",", ":")).encode()


def b64(b):
    return base64.b64encode(b).decode()


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frames(*messages, closed=True):
    out = DELIM.join(messages)
    return out + DELIM if closed else out


# ---- sign-in pipe ----
A = bytes(range(1, 256)) + b"\x01"  # a 256-byte public value
auth = js({"action": "auth", "data": {"username": "alice"}})
handshake = [auth, js({"A_base64": b64(A)}), js({"M_base64": b64(bytes(32))}), js({"check": True})]
actions = [
    js({"action": "check_websocket_connected", "data": {}}),
    js({"action": "check_master_key", "data": {}}),
    js({"action": "check_login", "data": {"process_id": 4242}}),
    js({"action": "add_activity", "data": {"level": 0, "log_time": 1700000000000, "actor": "alice",
                                            "event": "user_login_succeeded", "display_args": ["alice", "K7-PC"]}}),
    js({"action": "get_random_key", "data": {"username": "alice"}}),
    js({"action": "set_connected", "data": {"connected": True}}),
    js({"action": "set_connected", "data": {"connected": False}}),
]
for chunk, mode, name, stream in [
    (0, 0, "handshake", frames(*handshake)),
    (1, 0, "actions-bytewise", frames(*actions)),
    (5, 0, "unterminated", frames(actions[0], actions[2], closed=False)),
    (3, 0, "empty-frames", frames(b"", b"", actions[1])),
    (4, 1, "sealed-mode", frames(actions[1])),
    (9, 0, "split-delimiter", frames(b"x^^2552*1814", b"^^2552*18")),
]:
    write("ipc_framing", name, bytes([chunk, mode]) + stream)

for state, tag in [(0, "before"), (1, "after"), (2, "before-restricted"), (3, "after-restricted")]:
    write("ipc_dispatcher", tag + "-actions", bytes([state]) + DELIM.join(actions))
    write("ipc_dispatcher", tag + "-handshake", bytes([state]) + DELIM.join(handshake))
write("ipc_dispatcher", "before-bad-requests",
      b"\x00" + DELIM.join([b"{", js({"action": "nope", "data": {}}), js({"action": "auth", "data": {"username": "Administrator"}}),
                            js({"action": "add_activity", "data": {"log_time": 9223372036854775807}})]))
write("ipc_dispatcher", "after-raw-frame", b"\x01" + DELIM.join([actions[0], b"\x00" + bytes(40)]))

# ---- cloud envelopes ----
def env(channel, data):
    return js({"channel": channel, "data": data})

alice = {"id": "u-1", "username": "alice", "displayName": "Alice Liddell", "hashType": "pbkdf2_sha256",
         "hashMeta": "{\"iterations\":600000}", "srpVerifier": "ab" * 64, "srpSalt": "5a17c0de", "userStatus": "Active",
         "uid": 0, "gid": 0, "totpKey": "", "privilege": "administrator", "version": 3}
for name, channel, data in [
    ("meta-key", "deviceMetaKey", {"key": b64(bytes(range(60)))}),
    ("status", "deviceStatus", {"status": "approved"}),
    ("notify", "notifyDevice", {"action": "fullsync"}),
    ("user", "user", {"notFound": ["carol"], "forbidden": None, "users": [alice], "idType": "Username"}),
    ("user-changed", "userChangedEvent", {"id": "u-1", "username": "alice", "event": "updated", "meta": "{}", "version": 4}),
    ("group-changed", "groupChangedEvent", {"event": "member_added", "meta": "{\"group\":\"admins\"}", "version": 9}),
    ("command", "command", {"uuid": str(uuid.UUID(int=7)), "script": "", "action": "sync", "timestamp": 1700000000}),
    ("error", "error", {"code": 5, "message": "device restricted", "timestamp": 1700000000}),
    ("upgrade", "deviceUpgrade", {"major": "1", "minor": "2", "hotfix": "0", "build_number": "77",
                                  "url": "https://dl.example.com/k7.msi", "checksum": "0" * 32}),
    ("system-info", "systemInfo", {"platform": "Windows", "hostname": "K7-PC", "agentVersion": "1.0.0",
                                   "agentApiVersion": "1", "cpuBrand": "Xeon", "cpuPhysicalCores": 2,
                                   "cpuLogicalCores": 4, "memory": 8589934592, "uuid": "x", "serialNumber": "SN",
                                   "os": "Debian", "osVersion": "12", "arch": "amd64"}),
    ("log", "log", [{"level": "info", "timestamp": 1700000000000, "actor": "system", "event": "text"}]),
    ("get-users", "user", {"users": [{"id": "alice", "version": 0}], "idType": "Username"}),
]:
    write("cloud_envelope", name, env(channel, data))
write("cloud_envelope", "mixed-case-keys", b'{"Channel":"deviceStatus","DATA":{"Status":"staged"}}')
write("cloud_envelope", "escapes", b'{"channel":"de\\u0076iceStatus","data":{"status":"\\ud83d\\ude00"},"x":[1,2.5e3,null,true]}')

# ---- SMBIOS ----
def structure(typ, tail, strings):
    s = bytes([typ, 4 + len(tail), 0x00, 0x01]) + tail
    for t in strings:
        s += t.encode() + b"\x00"
    if not strings:
        s += b"\x00"
    return s + b"\x00"


def rsmb(structures, major=3, minor=4):
    table = b"".join(structures)
    return bytes([0, major, minor, 0]) + struct.pack("<I", len(table)) + table


counting = bytes(range(1, 17))
bios = structure(0, bytes([1, 2, 0, 0xE0, 3, 0x0F]) + bytes(8), ["Ostrinda", "1.4.2", "03/14/2024"])
sysinfo = structure(1, bytes([1, 2, 3, 4]) + counting + bytes([6]), ["Ostrinda", "K7 Box", "2.7", "SN-0042"])
end = structure(127, b"", [])
write("smbios", "v3.4", rsmb([bios, sysinfo, end]))
write("smbios", "v2.4-old-order", rsmb([sysinfo, end], 2, 4))
write("smbios", "no-uuid-field", rsmb([structure(1, bytes([1, 2, 3, 4]), ["A", "B", "C", "D"]), end]))
write("smbios", "all-ff", rsmb([structure(1, bytes([1, 2, 0, 4]) + b"\xff" * 16 + bytes([6]), ["A", "B", "", "SN"]), end]))
write("smbios", "no-system-information", rsmb([bios, end]))

# ---- state files ----
write("key2_file", "scheme2", js({"version": 2, "s": b64(bytes(range(16)))}))
write("key2_file", "stored", js({"version": 1, "b": b64(b"\x5c" * 32)}))
write("key2_file", "scheme1", js({"version": 1}))
write("key2_file", "odd", b'{"Version":3,"S":null,"b":"AAAA"}')

write("device_signature_file", "full", js({"version": 2, "bios_uuid": "4c4c4544-0042-3510-8052-b4c04f4b4e32",
                                           "disk_uuids": ["S3Z9NX0K123456"], "mac_addrs": ["52:54:00:12:34:56", "02:42:ac:11:00:02"]}))
write("device_signature_file", "empty-lists", js({"version": 1, "bios_uuid": "x", "disk_uuids": None, "mac_addrs": []}))

write("quit_manager_file", "admin-enabled", js({"user_map": {"Administrator": {"enabled": True}}}))
write("quit_manager_file", "none", js({"user_map": {}}))
write("quit_manager_file", "several", js({"user_map": {"alice": {"enabled": True}, "bob": {"enabled": False},
                                                       "Guest": {"enabled": False}}}))

write("log_levels_file", "some", "lib_db=5\nlib_ipc=6\nlib_utils=2\n")
write("log_levels_file", "odd-lines", "lib_db=5\nlib_ipc = 6\nlib_crypto=-1\r\nbad\n=4\na=1=2\nlib_db=99999999999\n")

# ---- activity templates ----
for event, args in [("user_renamed", ["alice", "alicia", "K7-PC"]), ("user_login_succeeded", ["alice", "K7-PC"]),
                    ("user_privilege_changed", ["bob", "general user", "admin", "K7-PC"]), ("agent_upgraded", ["K7-PC"])]:
    write("activity_template", event, "\x1e".join(["@" + event] + args))
write("activity_template", "template", "\x1e".join(["[0] has been created on [1] as a [2] successfully.", "carol", "K7-PC", "admin"]))
write("activity_template", "template-edge", "\x1e".join(["[[1]] [01] [] [x] [18446744073709551616]", "a", "b"]))

# ---- sign texts ----
write("sign_text", "websocket", "GET\nwss://acme.example.com:8443/ws/v1/websocket\n")
write("sign_text", "post-body", "POST\nhttps://h/a%20b/c?x=1&y=%41\nContent-Type: application/json\n\n{\"a\":1}")
write("sign_text", "sign-headers", "POST\nhttps://h:8443/a%20b?x=1\nContent-Type: application/json\n"
      "X-K7-Sign-Headers: (method) (path) (host);content-type,,(body)\n\npayload")
write("sign_text", "unicode-header", "PUT\nhttps://h/p\n\xc3\xa9t\xc3\xa9: v\nX-K7-Sign-Headers: \xc3\xa9t\xc3\xa9 (method)\n")

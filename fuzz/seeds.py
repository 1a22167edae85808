#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/ (committed; run
again after changing a target's input layout)."""
import base64
import json
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def field(text):
    """One ConsumeRandomLengthString field: backslashes doubled, ended by a lone one."""
    if isinstance(text, str):
        text = text.encode()
    return text.replace(b"\\", b"\\\\") + b"\\|"


def wav(tag=1, ch=1, rate=16000, bits=16, payload=b"", declared=None, extra=b""):
    align = ch * ((bits + 7) // 8)
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, tag, ch, rate, rate * align, align, bits)
    size = len(payload) if declared is None else declared
    body = b"WAVE" + fmt + extra + b"data" + struct.pack("<I", size) + payload
    return b"RIFF" + struct.pack("<I", 4 + len(body) - 4 if declared is None else 0xFFFFFFFF) + body


pcm = struct.pack("<8h", 0, 16384, -32768, 32767, 1, -1, 100, -100)
tail = bytes(range(1, 20))  # the span and cursor values the target takes from the end
for name, data in {
    "finished": wav(payload=pcm),
    "unfinalised": wav(payload=pcm, declared=0),
    "unknown-length": wav(payload=pcm, declared=0xFFFFFFFF),
    "claims-4gib": wav(payload=pcm, declared=0xFFFFFFFE),
    "cut-short": wav(payload=pcm, declared=64) + b"\x01",
    "float-stereo": wav(tag=3, ch=2, bits=32, payload=struct.pack("<6f", 0.5, -0.5, 1.0, 0.0, 0.25, 0.75)),
    "list-chunk": wav(payload=pcm, extra=b"LIST\x03\x00\x00\x00abc\x00"),
    "extensible": wav(tag=0xFFFE, payload=pcm),
    "rate-48k": wav(rate=48000, payload=pcm),
}.items():
    put("wav", name, data + tail)

put("sonvesta_commands", "restart", "RESTART\n")
put("sonvesta_commands", "mixed", " restart \r\nhello\n\n\u2003Restart\u2003\nSTOP")
put("sonvesta_commands", "bad-utf8", b"RESTART\n\xff\xfe\nRESTART\n")
put("sonvesta_commands", "long-line", "A" * 5000 + "\nRESTART\n")

frames = struct.pack("<9f", 0.0, 0.5, -0.5, 1.0, -1.0, 0.25, 0.1, 0.2, 0.3)
put("sonvesta_stream", "48k", b"AUDIO sr=48000 ch=1 fmt=f32 t0us=1700000000100000\n" + frames + b"\x01\x02")
put("sonvesta_stream", "16k-no-t0", b"AUDIO sr=16000 ch=1 fmt=f32\n" + frames)
put("sonvesta_stream", "stereo", b"AUDIO sr=44100 ch=2 fmt=f32 t0us=5\n" + frames)
put("sonvesta_stream", "odd-rate", b"AUDIO sr=1 ch=1 fmt=f32 t0us=-1\n" + frames)
put("sonvesta_stream", "no-header", frames)

manifest = {
    "session_id": "0b7f5c2e-1d6a-4c39-9a7e-3f1e2d4c5b6a",
    "mic_path": "mic-0b7f5c2e-1d6a-4c39-9a7e-3f1e2d4c5b6a.wav",
    "sys_path": None,
    "started_at": 1700000000,
    "title_hint": "Weekly sync",
    "incremental_transcript": "[00:01] Speaker 1: hello",
    "finalized": False,
}
put("session_manifest", "orphan", json.dumps(manifest))
put("session_manifest", "finalized", json.dumps({**manifest, "finalized": True}))
put("session_manifest", "big-start", json.dumps({**manifest, "started_at": 18446744073709551615}))
put("session_manifest", "truncated", json.dumps(manifest)[:70])

errors = "\n".join([
    json.dumps({"ts_ms": 1700000000000, "source": "recording", "message": "mic lost"}),
    json.dumps({"ts_ms": -1, "source": 3}),
    '{"kind":"row","purpose":"model_download","host":"example.org","started_ms":1,"ended_ms":2,"sent":10,"recv":20}',
    '{"kind":"session","started_ms":1,"ended_ms":5}',
])
put("journals", "panel", field("crash-1700000000000.txt") + field("Tarnquill crashed\nbacktrace") + errors.encode())
put("journals", "bad-name", field("../crash-1.txt") + field("x") + b"not json\n")
put("journals", "no-prefix", field("report.txt") + field("") + b"{}\n")

put("settings", "store", field("theme") + json.dumps({"theme": "dark", "calendar_auto_record": True, "n": 3}).encode())
put("settings", "not-object", field("x") + b"[1,2,3]")
put("settings", "deep", field("a") + b"[" * 300 + b"]" * 300)
put("settings", "bad", field("") + b"{\"a\": ")

key_raw = b"Ed" + bytes(range(8)) + bytes(range(32))
key = "untrusted comment: minisign public key\n" + base64.b64encode(key_raw).decode() + "\n"
sig_raw = b"ED" + bytes(8) + bytes(64)
sig = ("untrusted comment: signature\n" + base64.b64encode(sig_raw).decode() +
       "\ntrusted comment: timestamp:1 file:tarnquill version:2.0.0\n" + base64.b64encode(bytes(64)).decode() + "\n")
release = json.dumps({"version": "2.0.0", "notes": "Fixes", "pub_date": "2026-01-01T00:00:00Z",
                      "platforms": {"linux-x86_64": {"url": "https://example.org/tarnquill", "signature": sig}},
                      "mandatory": True})
put("updater", "release", field(key) + field(sig) + release.encode())
put("updater", "base64", field(base64.b64encode(key.encode())) + field(base64.b64encode(sig.encode())) + b"1.2.3")
put("updater", "bare-key", field(base64.b64encode(key_raw)) + field("x") + b'{"version":"v1.2.3-beta.1"}')

put("proc_net", "tcp",
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0A00020F:C350 5DB8D822:01BB 01 00000000:00000000 02:00000A1B 00000000  1000        0 67890 2 0000000000000000 20 4 30 10 -1\n")
put("proc_net", "tcp6",
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000F02000A:C350 0000000000000000FFFF000022D8B85D:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 99999999999999999999 1\n")

put("proc_fd", "listing",
    "0\t/dev/null\n1\tpipe:[4242]\n2\tpipe:[4242]\n3\tsocket:[67890]\n4\tanon_inode:[eventfd]\n"
    ".\t\n..\t\n17\tsocket:[]\n18\tsocket:[12\n2147483648\tsocket:[1]\n99999999999999999999\tsocket:[99999999999999999999]\n")

put("speaker_replies", "guesses",
    '[{"label": "Speaker 1", "name": "Ana", "evidence": "Thanks, Ana", "confidence": 0.9},'
    ' {"label": "Speaker 2", "name": "Bo", "evidence": "I\'m Bo", "confidence": "high"}]')
put("speaker_replies", "prose", 'Sure! Here you go: [ {"label":"Speaker 3","name":"Cy","evidence":"","confidence":2} ] done')
put("speaker_replies", "transcript",
    "[0:00:01] Speaker 1: Hello everyone, I'm Ana.\n[00:05] Speaker 2: Thanks Ana.\n"
    "[1:02:03] Speaker 1:\n[99:99] Speaker 2: late\nnot a line\n[00:07] : empty speaker\n")

put("dictionary", "terms", field("Kubernetes") + b"\x01" + field("Ana") + b"\x01" + field("Lopez") + b"\x00" + field("Acme"))
put("dictionary", "event", field("  ACME  ") + b"\x00" + field("Quarterly review with Acme") + b"\x02\x01" + field("ana@example.org") + b"\x01" + field("Ana Lopez") + b"\x00")


def http(method, target, headers, body=b""):
    head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode() + body


tok, hostport = "fuzz-token-0123456789", "127.0.0.1:8123"
call = b'{"id":"a","n":1}'
for name, data in {
    "ipc-call": http("POST", "/ipc/get_settings", [("Host", hostport), ("X-IPC-Token", tok),
                                                   ("Content-Length", len(call)), ("Content-Type", "application/json")], call),
    "pipelined": http("GET", "/index.html", [("Host", "localhost:8123")]) +
                 http("POST", "/emit/audio%3A%2F%2Fwatchdog-keep", [("Host", hostport), ("x-ipc-token", tok),
                                                                     ("Content-Length", 4)], b"null") +
                 http("GET", "/events?token=" + tok, [("Host", hostport), ("Connection", "close")]),
    "expect-continue": http("POST", "/ipc/x", [("Host", hostport), ("X-IPC-Token", tok), ("Expect", "100-continue"),
                                               ("Content-Length", 2)], b"{}"),
    "bad-host": http("GET", "/", [("Host", "evil.example:8123")]),
    "repeated-length": http("POST", "/ipc/x", [("Host", hostport), ("X-IPC-Token", tok), ("Content-Length", 2),
                                               ("Content-Length", 3)], b"{}"),
    "chunked": http("POST", "/ipc/x", [("Host", hostport), ("X-IPC-Token", tok), ("Transfer-Encoding", "chunked")]),
    "huge-length": http("POST", "/ipc/x", [("Host", hostport), ("X-IPC-Token", tok),
                                           ("Content-Length", "99999999999999999999999")]),
    "http10": b"GET /?a=%zz&token=+x+ HTTP/1.0\r\nHost: 127.0.0.1:8123\r\nConnection: keep-alive\r\n\r\n",
}.items():
    put("loopback_http", name, data)


def ipc(selector, structured, reply, rest):
    """The model's answer, the arguments' bytes, then from the end: the command selector (the
    last two bytes, high byte last) and the mode."""
    return field(reply) + rest + bytes([1 if structured else 0]) + struct.pack("<H", selector)


# The registry is sorted by name and the selector taken modulo its size: these reach every
# command of a registry of up to 512.
for i in range(0, 512, 8):
    put("ipc", f"structured-{i:03d}", ipc(i, True, "[]", bytes(range(i % 7, 64))))
for i, (rest, reply) in enumerate([
        (b"{}", ""), (b"[]", ""), (b"null", ""), (b'{"id":"","meetingId":"x","limit":-1}', "Speaker 1: Ana"),
        (b'{"text":"\u0000","enabled":true,"minutes":4294967295}', '[{"label":"Speaker 1","name":"Ana"}]')]):
    put("ipc", f"raw-{i}", ipc(i * 37, False, reply, rest))

# Aliases, the vision helper's line, then the runner's text (notes, a roster, an error).
names_line = ('{"ok":true,"window":{"display_id":-9223372036854775808,"display_index":4294967295},'
              '"names":[{"text":"Ana Lima","confidence":0.5,"bbox":[0.8,0.9,0.1,0.1],"highlighted":true,'
              '"source":"ocr"}],"ring_rect":[0,0,1,1],"ring_score":0.7,"text":"Slide"}')
notes = ("## Summary\nWe met.\n## Action Items\n- **You**: send the deck\n- Lee / me: book the room\n"
         "## Summary\nWe met.\n## Decisions\nNone\n")
for name, (aliases, line, text) in {
    "names": ("Ana", names_line, "1. Ana Lima\n2) Bo Chen\n- Cy Diaz\n* Dee Dee (Host)\n\u2022 Eve\nNONE"),
    "refused": ("", '{"ok":false,"error":"no window"}', "error: failed to load model\nllama_model_load: bad magic\n"),
    "notes": ("Sam", '{"ok":true,"names":null,"window":null}', notes),
}.items():
    put("helper_answers", name, field(aliases) + field(line) + text.encode())

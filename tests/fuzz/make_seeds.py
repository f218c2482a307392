#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/corpus/.

The wire seeds are cut from the golden transcripts of a real push and pull
(tests/data/golden/): the file list as the sender sent it, the generator's
block sums, and the sender's token stream, each behind the setting bytes its
target reads first. Bytes a transcript hides ("??") become zero. The other
seeds are small texts and values written out here. Run it again after the
golden files change.
"""
import base64
import hashlib
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOLDEN = os.path.join(ROOT, "tests", "data", "golden")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")


def data_streams(name):
    """The data of both directions of a transcript: (client's, server's)."""
    out, cur, in_data = [], None, False
    for line in open(os.path.join(GOLDEN, name)):
        if line.startswith("== "):
            cur = bytearray()
            out.append(cur)
            in_data = False
        elif line.startswith("-- "):
            in_data = line.startswith(("-- data:", "-- plain stream:"))
        elif in_data and cur is not None:
            hexpart = line[8:].split("|")[0].split()
            cur.extend(0 if h == "??" else int(h, 16) for h in hexpart)
    return bytes(out[0]), bytes(out[1])


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def le32(v):
    return struct.pack("<i", v)


def remote_command(name):
    """The words of the server's command line a transcript records."""
    for line in open(os.path.join(GOLDEN, name)):
        if line.startswith("remote command: "):
            return line[len("remote command: "):].split()[1:]
    return []


def frame(tag, payload):
    """A multiplexed message frame: kind + 7 in the top byte, the length below."""
    return struct.pack("<I", (tag + 7) << 24 | len(payload)) + payload


def main():
    # Push: the client (sender) sends the empty filter list, then its file
    # list; pull: the server sends its file list first.
    for stem, proto in (("default", 31), ("protocol30", 30), ("protocol29", 29), ("compress", 31)):
        # The pull's list is the push's; its server also sends the checksum seed.
        client, server = data_streams(stem + "-push.txt")
        put("flist_entry", stem + "-push", bytes([0, proto - 27]) + client[4:])
        # The generator's sums for the changed file, and the sender's reply:
        # the same header, then its tokens.
        head = le32(188) + le32(700) + le32(2) + le32(172)
        at = server.find(head)
        if at >= 0:
            put("sums", stem + "-push", bytes([proto - 26]) + server[at:at + 16 + 188 * 6])
        at = client.find(head)
        if at >= 0:
            compressed = stem == "compress"
            put("token", stem + "-push", bytes([int(compressed) | (2 if proto >= 31 else 0), 16])
                + client[at + 16:at + 16 + 2048])

    # The compressed encoding with literal data and block references, made
    # as the sender makes it (raw deflate, sync flush, its tail dropped).
    comp = zlib.compressobj(6, zlib.DEFLATED, -15)
    lit = comp.compress(b"hello literal data " * 20) + comp.flush(zlib.Z_SYNC_FLUSH)
    lit = lit[:-4]
    put("token", "deflate-literal-then-blocks",
        bytes([3, 4, 0x40 | len(lit) >> 8, len(lit) & 0xFF]) + lit + bytes([0x80, 0xC1, 1, 0, 0]))
    put("token", "plain-literal-and-runs", bytes([2, 8]) + le32(5) + b"abcde" + le32(-1) + le32(-3) + le32(0))

    # Owner lists: (id, length, name) until id 0, users then groups.
    put("id_lists", "users-and-groups", bytes([0x07]) + bytes([0xE8, 0x03]) + b"\x05alice" + b"\x00"
        + bytes([0x64, 0x05]) + b"users" + b"\x00")
    put("id_lists", "protocol29", bytes([0x06]) + le32(1000) + b"\x05alice" + le32(0) + le32(100)
        + b"\x05users" + le32(0))

    # ACLs: a new access ACL with the four fixed fields and named entries,
    # then one that refers to it by index.
    put("acls", "file-then-reference", bytes([0, 0x00, 0x1F, 0x06, 0x04, 0x04, 0x02,
                                              0xE8, 0x07, 0x0C, 0x02, 0x01]))
    put("acls", "directory", bytes([1, 0x00, 0x0F, 0x07, 0x05, 0x05, 0x00, 0x0F, 0x07, 0x05, 0x05, 0x00]))

    put("filter_rules", "rules", bytes([1]) + b"".join(le32(len(r)) + r for r in (
        b"- *.o", b"+ /keep/", b"-! x", b":n- .rules", b"P /protected", b"- C", b"!", b"exclude,s tmp/")) + le32(0))
    put("filter_rules", "old-prefixes", bytes([0]) + le32(5) + b"- *.o" + le32(3) + b"!ab" + le32(0))

    put("batch_header", "protocol31", le32(0x3F) + le32(31) + bytes([0x0F]) + le32(20240611))
    put("batch_header", "protocol29", le32(0x07) + le32(29) + le32(0))

    for i, g in enumerate((b"@TOVELD: 31.0", b"@TOVELD: 30.0", b"@TOVELD: 29", b"@TOVELD: 32.5 md5 md4",
                           b"@TOVELD: 30")):
        put("daemon_greeting", "greeting%d" % i, g)

    for i, (p, t) in enumerate(((b"*.o", b"a.o"), (b"**/x/***", b"a/b/x/c"), (b"[a-c]?[!0-9]*", b"bzq"),
                                (b"[[:alpha:]][[:digit:]]", b"a1"), (b"a\\*b", b"a*b"), (b"*[]-]*", b"x-y"))):
        put("wildmatch", "pattern%d" % i, p + b"\0" + t)

    # Kinds (bit 0: varint or varlong, then the minimum bytes) with bytes to
    # decode, and 0x80 kinds with an eight-byte value to encode.
    put("varint", "decode", bytes([0, 0x05, 0, 0x80, 0x01, 0, 0xF0, 1, 2, 3, 4, 5, 0x05, 1, 2, 3, 0xC0, 1, 2, 3, 4]))
    put("varint", "encode", bytes([0x80]) + struct.pack(">q", -1) + bytes([0x85]) + struct.pack(">q", 1 << 40))

    for i, t in enumerate((b"192.168.1.0/24 10.0.0.1\0192.168.1.7\0host.example.com",
                           b"*.example.com, localhost\0127.0.0.1\0localhost",
                           b"::1/128 fe80::/10\0fe80::1\0h6", b"10.0.0.0/255.0.0.0\t*\010.1.2.3\0")):
        put("host_access", "list%d" % i, t)

    for i, (set_byte, text) in enumerate(((0x04, "h\u00e9llo w\u00f6rld".encode()), (0x05, b"caf\xe9 cr\xe8me"),
                                          (0x26, b"bad \xff\xfe utf8 \xc3"), (0x1E, b"partial \xe2\x82"),
                                          (0x07, "\u20ac".encode("utf-16")))):
        put("iconv", "text%d" % i, bytes([set_byte]) + text)

    put("daemon_config", "modules", b"""# a daemon with two modules
pid file = /nonexistent/toveld.pid
port = 8730
max connections = 4

[pub]
    path = /nonexistent/pub
    comment = public %USER% files
    read only = yes
    hosts allow = 127.0.0.1 ::1
    exclude = *.tmp

[up]
path = /nonexistent/up
read only = no
refuse options = delete checksum
dont compress = *.gz *.zip
auth users = alice, bob:rw
""")
    put("daemon_config", "continued-lines", b"[m]\npath = /x\ncomment = one \\\n two\nuid = 0\n")

    put("merge_file", "rules", bytes([0]) + b"- *.o\n+ /keep/\n# comment\n; comment\n:n- .per-dir\nP /protected\n-! x\n!\n")
    put("merge_file", "word-split", bytes([1]) + b"*.o  core\ttmp/ \n !")
    put("merge_file", "nulls", bytes([4]) + b"- a\0+ b/\0- c")


    # Message frames: the push's data cut into frames as the engine sends
    # it, between the messages each role takes, behind the role byte
    # (1 generator, 2 sender, 4 receiver, 8 server, 0x10 handlers).
    client, _ = data_streams("default-push.txt")
    data_frames = b"".join(frame(0, client[i:i + 512]) for i in range(0, 1536, 512))
    common = (frame(2, b"sending incremental file list\n") + frame(1, b"file has vanished: x\n")
              + frame(4, b"warning\n") + frame(22, le32(1)) + frame(42, b"") + frame(101, b"dir1/dir2\0")
              + frame(101, b"gone.txt"))
    put("msg_frames", "generator", bytes([0x11]) + data_frames + common + frame(9, le32(3)) + frame(100, le32(2))
        + frame(102, le32(4)) + frame(10, struct.pack("<q", 123456)) + frame(7, b"log only\n")
        + frame(86, le32(23)))
    put("msg_frames", "sender", bytes([0x12]) + data_frames + common + frame(86, b""))
    put("msg_frames", "client-receiver", bytes([0x04]) + data_frames + common + frame(102, le32(5))
        + frame(33, le32(60)) + frame(86, le32(11)))
    put("msg_frames", "bad-kinds", bytes([0x00]) + frame(9, le32(1)) + frame(33, le32(0)) + frame(86, le32(256))
        + frame(2, b"x" * 40) + frame(55, b""))

    for i, line in enumerate((b"pub\n", b"#list\n", b"\n", b"#exit\n", b"pub\r\n", b"up/with spaces\n",
                              b"mod\0rest\n", b"x" * 1100 + b"\n")):
        put("module_request", "line%d" % i, line)

    # The auth users list, the secrets file, then the answer line; the
    # first answer is right for the fixed challenge.
    challenge = b"A" * 22
    digest = base64.b64encode(hashlib.md5(b"secret" + challenge).digest()).rstrip(b"=")
    users = b"alice, bob:ro carol:deny @staff d*:rw"
    secrets = b"# users\nalice:secret\n@staff:pw\nbob:pw\r\nbob:other\ndave:x"
    for i, answer in enumerate((b"alice " + digest + b"\n", b"bob " + digest + b"\n", b"carol x\n",
                                b"dave x", b"nobody-at-all\n", b"#x y\n", b" lead\n")):
        put("auth_response", "answer%d" % i, users + b"\0" + secrets + b"\0" + answer)

    # Argument lists as the client sends them (the server's words, "."
    # before the paths), behind the byte choosing NULs (1), a module (2)
    # and protected arguments (4).
    for stem in ("default-push", "default-pull", "protocol29-push"):
        words = [w.encode() for w in remote_command(stem + ".txt")]
        put("read_args", stem + "-nulls", bytes([1]) + b"".join(w + b"\0" for w in words) + b"\0")
        put("read_args", stem + "-lines", bytes([0]) + b"".join(w + b"\n" for w in words) + b"\n")
        mod = [w if not w.startswith(b"TMP/") else b"mod/" + w for w in words]
        put("read_args", stem + "-module", bytes([3]) + b"".join(w + b"\0" for w in mod) + b"\0")
    put("read_args", "protected", bytes([5]) + b"tovel\0--server\0-r\0.\0a*\0b/[xy]?\0../c\0\0")
    put("read_args", "several-in-one", bytes([2]) + b"--server\n.\nmod/a mod/b mod/c\n\n")

    names = b"run.sh\nbig.bin\ndir1/dir2/deep.txt\n# a comment\n; another\n\n/abs/../x\nlink\r\nempty"
    put("files_from", "lines", bytes([0x02 | 0x3C]) + names)
    put("files_from", "lines-from-peer", bytes([0x20]) + names)
    put("files_from", "from0", bytes([0x01 | 0x08]) + names.replace(b"\n", b"\0"))
    put("files_from", "long-name", bytes([0x02]) + b"a/" * 2100 + b"\nshort\n")


if __name__ == "__main__":
    main()

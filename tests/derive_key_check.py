#!/usr/bin/env python3
"""Checks access-code key derivation against PyNaCl, an independent Ed25519.

Usage: derive_key_check.py COMMAND...   (the derive_key_dump program, with
an emulator in front of it for a cross build). Feeds it codes in several
typed forms and compares every answer with what Python computes: the
normalised code, seed = SHA-256(label + code), the Ed25519 public key, the
authorized-keys line and the fields of the openssh-key-v1 private key.
"""
import base64
import hashlib
import random
import struct
import subprocess
import sys

try:
    from nacl.signing import SigningKey
except ImportError:
    sys.exit("derive_key_check: PyNaCl is missing (Debian package python3-nacl)")

LABEL = b"tolvaris-rescue-v1:"
ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"
BAD_LENGTH = "the access code should have 20 characters"
BAD_CHAR = "the access code contains an invalid character"


def normalize(typed):
    """The rule for ASCII input, which is all this script generates."""
    code = typed.replace("-", "").replace(" ", "").upper()
    if len(code) != 20:
        return None, BAD_LENGTH
    if any(c not in ALPHABET for c in code):
        return None, BAD_CHAR
    return code, None


def typed_form(rng, code):
    """The code as a person might type it: case, hyphens and spaces mixed."""
    out = []
    for i, c in enumerate(code):
        if i and i % rng.choice((4, 5, 20)) == 0:
            out.append(rng.choice(("-", " ", "", " - ")))
        out.append(c.lower() if rng.random() < 0.5 else c)
    return "".join(out)


def inputs(rng):
    for _ in range(300):
        yield typed_form(rng, "".join(rng.choice(ALPHABET) for _ in range(20)))
    for _ in range(100):
        n = rng.choice((19, 20, 21))
        yield "".join(rng.choice(ALPHABET + "01IO.\t-") for _ in range(n))


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        assert len(chunk) == n, "truncated key"
        self.pos += n
        return chunk

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())


def check_private_key(pem, seed, pub):
    lines = pem.split("|")
    assert lines[0] == "-----BEGIN OPENSSH PRIVATE KEY-----", lines[0]
    assert lines[-2:] == ["-----END OPENSSH PRIVATE KEY-----", ""], lines[-2:]
    assert all(len(l) <= 70 for l in lines[1:-2])
    r = Reader(base64.b64decode("".join(lines[1:-2])))
    assert r.take(15) == b"openssh-key-v1\0"
    assert (r.string(), r.string(), r.string()) == (b"none", b"none", b"")
    assert r.u32() == 1
    blob = ssh_string(b"ssh-ed25519") + ssh_string(pub)
    assert r.string() == blob
    section = Reader(r.string())
    assert r.pos == len(r.data), "trailing bytes"
    assert section.u32() == section.u32(), "check words differ"
    assert section.string() == b"ssh-ed25519"
    assert section.string() == pub
    assert section.string() == seed + pub
    assert section.string() == b"", "comment"
    padding = section.data[section.pos:]
    assert padding == bytes(range(1, len(padding) + 1)), padding
    assert len(section.data) % 8 == 0


def check(typed, answer):
    fields = answer.rstrip("\r").split("\t")
    code, error = normalize(typed)
    if error:
        assert fields == ["error", error], fields
        return
    assert fields[0] == "ok", fields
    seed = hashlib.sha256(LABEL + code.encode()).digest()
    pub = SigningKey(seed).verify_key.encode()
    assert fields[1] == pub.hex(), "public key"
    blob = ssh_string(b"ssh-ed25519") + ssh_string(pub)
    assert fields[2] == "ssh-ed25519 " + base64.b64encode(blob).decode(), "key line"
    check_private_key(fields[3], seed, pub)


def main(command):
    typed = list(inputs(random.Random(20240601)))
    out = subprocess.run(command, input="".join(t + "\n" for t in typed),
                         capture_output=True, text=True, check=True).stdout
    answers = out.splitlines()
    assert len(answers) == len(typed), (len(answers), len(typed))
    failures = 0
    for t, a in zip(typed, answers):
        try:
            check(t, a)
        except AssertionError as e:
            failures += 1
            print("mismatch for %r: %s" % (t, e))
    ok = sum(a.startswith("ok") for a in answers)
    print("%d codes checked (%d keys), %d mismatches" % (len(typed), ok, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Second implementation of the encrypted file stream, to check the C++ one against.

  stream_codec.py decode <key-hex> <in> <out>
  stream_codec.py encode <key-hex> <chunk> <nonce-prefix-hex> <in> <out>
  stream_codec.py file-key <master-hex> <object-key>   (prints the per-file key in hex)

As a module it also writes database streams (encode_db) and single sealed blobs (seal).
"""

import hashlib
import hmac
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"VLT1"
HEADER = 13
TAG = 16


def file_key(master, object_key):
    """The per-file (and per-object) stream key."""
    return hmac.new(master, b"veltrin/stream-file-key/v1\x00" + object_key.encode("utf-8"),
                    hashlib.sha256).digest()


def record_inputs(prefix, index, last):
    return prefix + struct.pack(">Q", index), struct.pack(">QB", index, 1 if last else 0)


def header(chunk, prefix):
    return MAGIC + bytes([1]) + struct.pack("<I", chunk & 0xFFFFFFFF) + prefix


def encode(key, chunk, prefix, data, last_marked=True):
    """last_marked=False seals the final record as if more were to follow, as a stream cut off
    by its writer would be."""
    cipher = AESGCM(key)
    count = max(1, -(-len(data) // chunk))
    out = bytearray(header(chunk, prefix))
    for index in range(count):
        last = last_marked and index + 1 == count
        nonce, aad = record_inputs(prefix, index, last)
        sealed = cipher.encrypt(nonce, data[index * chunk:(index + 1) * chunk], aad)
        out += struct.pack("<I", len(sealed)) + sealed
    return bytes(out)


def encode_db(key, chunk, prefix, frames, layout, last_marked=True):
    """A database stream of the given frame plaintexts (zstd frames or raw bytes, one per frame).
    layout "prefixed": a u32 LE length before each frame; "older": no length fields, so every
    frame but the last must be exactly chunk bytes for a reader to find the frames again.
    last_marked as for encode."""
    if layout not in ("prefixed", "older"):
        raise ValueError(f"unknown layout {layout}")
    cipher = AESGCM(key)
    out = bytearray(header(chunk, prefix))
    for index, plaintext in enumerate(frames):
        nonce, aad = record_inputs(prefix, index, last_marked and index + 1 == len(frames))
        sealed = cipher.encrypt(nonce, plaintext, aad)
        if layout == "prefixed":
            out += struct.pack("<I", len(sealed))
        out += sealed
    return bytes(out)


def seal(key, data):
    """The older single-blob form: random 12-byte nonce, then ciphertext and tag, no AAD."""
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, data, None)


def records(key, blob, limit):
    """The plaintexts of a stream's records, each checked against its tag and position; a
    record may be at most `limit(chunk)` bytes long."""
    if len(blob) < HEADER:
        raise ValueError("too small")
    if blob[:4] != MAGIC:
        raise ValueError("invalid header")
    if blob[4] != 1:
        raise ValueError(f"unsupported version {blob[4]}")
    chunk = struct.unpack("<I", blob[5:9])[0]
    prefix = blob[9:13]
    cipher = AESGCM(key)
    pos, index = HEADER, 0
    if pos == len(blob):
        raise ValueError("no record")
    while pos < len(blob):
        if len(blob) - pos < 4:
            raise ValueError("trailing fragment")
        length = struct.unpack("<I", blob[pos:pos + 4])[0]
        pos += 4
        if length < TAG or length > limit(chunk) or length > len(blob) - pos:
            raise ValueError(f"record {index}: length {length} out of range")
        last = pos + length == len(blob)
        nonce, aad = record_inputs(prefix, index, last)
        yield cipher.decrypt(nonce, blob[pos:pos + length], aad)
        pos += length
        index += 1


def decode(key, blob):
    return b"".join(records(key, blob, lambda chunk: chunk + TAG))


ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def decode_db(key, blob):
    """A database backup object: each record one frame, a zstd frame (possibly followed by
    skippable frames) or the frame's raw bytes."""
    out = bytearray()
    for payload in records(key, blob, lambda chunk: chunk + chunk // 128 + (1 << 20) + TAG):
        if payload.startswith(ZSTD_MAGIC):
            payload = subprocess.run(["zstd", "-d", "-c", "-q"], input=payload,
                                     stdout=subprocess.PIPE, check=True).stdout
        out += payload
    return bytes(out)


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "decode" and len(argv) == 5:
        with open(argv[3], "rb") as f:
            data = decode(bytes.fromhex(argv[2]), f.read())
        with open(argv[4], "wb") as f:
            f.write(data)
    elif command == "encode" and len(argv) == 7:
        with open(argv[5], "rb") as f:
            data = encode(bytes.fromhex(argv[2]), int(argv[3]), bytes.fromhex(argv[4]), f.read())
        with open(argv[6], "wb") as f:
            f.write(data)
    elif command == "file-key" and len(argv) == 4:
        print(file_key(bytes.fromhex(argv[2]), argv[3]).hex())
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

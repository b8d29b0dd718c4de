#!/usr/bin/python3
"""Reads an encrypted backup record on its own, with python3-cryptography, as an independent check
of what the simulated device writes.

  read_encrypted_record.py RECORD PASSWORD OUT

Writes every stored file as OUT/<domain>/<relative path> and the keychain's item secrets, one a
line, to OUT/keychain-secrets.txt. Exit status 3 when the password does not open the keybag."""
import os
import plistlib
import sqlite3
import struct
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.keywrap import InvalidUnwrap, aes_key_unwrap


def pbkdf2(algorithm, secret, salt, rounds):
    return PBKDF2HMAC(algorithm=algorithm, length=32, salt=salt, iterations=max(1, rounds)).derive(secret)


def cbc_decrypt(key, data):
    d = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    return d.update(data) + d.finalize()


def ctr(key, data):
    d = Cipher(algorithms.AES(key), modes.CTR(b"\0" * 15 + b"\x01")).decryptor()
    return d.update(data) + d.finalize()


def unpad(data):
    p = data[-1] if data else 0
    if 1 <= p <= 16 and len(data) >= p and data[-p:] == bytes([p]) * p:
        return data[:-p]
    return data


def class_keys(blob, password):
    fields, wrapped, cls, pos = {}, {}, None, 0
    while len(blob) - pos >= 8:
        tag = blob[pos:pos + 4].decode("ascii", "replace")
        (n,) = struct.unpack(">I", blob[pos + 4:pos + 8])
        value = blob[pos + 8:pos + 8 + n]
        pos += 8 + n
        if tag == "CLAS":
            (cls,) = struct.unpack(">I", value)
        elif tag == "WPKY" and cls is not None:
            wrapped[cls] = value
        elif tag in ("SALT", "DPSL", "ITER", "DPIC"):
            fields[tag] = value
    first = pbkdf2(hashes.SHA256(), password.encode(), fields["DPSL"], struct.unpack(">I", fields["DPIC"])[0])
    key = pbkdf2(hashes.SHA1(), first, fields["SALT"], struct.unpack(">I", fields["ITER"])[0])
    keys = {}
    for c, w in wrapped.items():
        try:
            keys[c] = aes_key_unwrap(key, w)
        except InvalidUnwrap:
            pass
    return keys


def der(data):
    """One element: (content, rest)."""
    n, hdr = data[1], 2
    if n & 0x80:
        width = n & 0x7F
        n = int.from_bytes(data[2:2 + width], "big")
        hdr += width
    return data[hdr:hdr + n], data[hdr + n:]


def keychain_secrets(plain, keys):
    out = []
    for items in plistlib.loads(plain).values():
        for item in items:
            blob = item["v_Data"]
            version, cls, n = struct.unpack("<III", blob[:12])
            if version != 3:
                continue
            item_key = aes_key_unwrap(keys[cls], blob[12:12 + n])
            attributes, _ = der(ctr(item_key, blob[12 + n:-16]))
            while attributes:
                pair, attributes = der(attributes)
                name, rest = der(pair)
                value, _ = der(rest)
                if name == b"v_Data":
                    out.append(value.decode("utf-8", "replace"))
    return out


def main():
    record, password, out = sys.argv[1:4]
    with open(os.path.join(record, "Manifest.plist"), "rb") as f:
        manifest = plistlib.load(f)
    if not manifest.get("IsEncrypted"):
        print("record is not encrypted", file=sys.stderr)
        return 1
    keys = class_keys(manifest["BackupKeyBag"], password)
    if not keys:
        print("wrong password", file=sys.stderr)
        return 3
    mk = manifest["ManifestKey"]
    (cls,) = struct.unpack("<I", mk[:4])
    with open(os.path.join(record, "Manifest.db"), "rb") as f:
        db = cbc_decrypt(aes_key_unwrap(keys[cls], mk[4:]), f.read())
    if not db.startswith(b"SQLite format 3\0"):
        print("manifest database does not decrypt", file=sys.stderr)
        return 1
    secrets = []
    with tempfile.NamedTemporaryFile(suffix=".db") as tmp:
        tmp.write(db)
        tmp.flush()
        con = sqlite3.connect(tmp.name)
        for file_id, domain, rel, flags, blob in con.execute(
                "SELECT fileID, domain, relativePath, flags, file FROM Files"):
            if flags != 1:
                continue
            archive = plistlib.loads(blob)
            objects = archive["$objects"]
            root = objects[archive["$top"]["root"].data]
            wrapped = objects[root["EncryptionKey"].data]["NS.data"]
            file_key = aes_key_unwrap(keys[root["ProtectionClass"]], wrapped[4:])
            with open(os.path.join(record, file_id[:2], file_id), "rb") as f:
                plain = unpad(cbc_decrypt(file_key, f.read()))
            if root.get("Size") and len(plain) != root["Size"]:
                print("size mismatch for", rel, file=sys.stderr)
                return 1
            target = os.path.join(out, domain, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(plain)
            if domain == "KeychainDomain":
                secrets += keychain_secrets(plain, keys)
        con.close()
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "keychain-secrets.txt"), "w") as f:
        f.write("\n".join(secrets) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

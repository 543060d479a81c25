#!/usr/bin/env python3
"""Makes the default key material of the process-wide cryptor anew.

Writes a fresh 2048-bit RSA key pair, a random AES-256 key and IV (stored as their RSA
ciphertexts under the new public key) and a fresh 62-byte scramble table into the "cryptor"
section of the settings file, with the RSA key texts in their scrambled storage form, and
writes the private key, which products sign their requests with, as a PKCS #1 PEM file. Both
files are written readable by their owner only: the settings file holds the key too.
Every other section of the settings file is kept as it is; a settings file that does not
exist yet starts from the shipped one's other sections.

The shipped files in config/ are the defaults and stay untouched unless --force is given: a
file that exists is never replaced without it.

Usage: scripts/make-key-material.py [--settings FILE] [--signing-key FILE] [--force]
Needs the openssl command-line tool.
"""

import argparse
import base64
import json
import os
import secrets
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED_SETTINGS = os.path.join(ROOT, "config", "pxipc-settings.json")
SHIPPED_SIGNING_KEY = os.path.join(ROOT, "config", "pxipc-product-signing-key.pem")
TABLE_SIZE = 62
PRIVATE_KEY_PIECES = 3


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def scramble(text: bytes, table: bytes) -> str:
    """The stored form: base64 of each byte XOR the complement of table entry i mod 62."""
    mixed = bytes(b ^ (~table[i % TABLE_SIZE] & 0xFF) for i, b in enumerate(text))
    return base64.b64encode(mixed).decode("ascii")


def split_in(text: bytes, count: int):
    size = -(-len(text) // count)
    return [text[i:i + size] for i in range(0, len(text), size)]


def write_private(path: str, data: bytes):
    """Replaces the file with one that only its owner can read, whatever was there before."""
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settings", default=SHIPPED_SETTINGS,
                        help="settings file to write (default: the shipped one, with --force only)")
    parser.add_argument("--signing-key", default=SHIPPED_SIGNING_KEY,
                        help="private key file to write (default: the shipped one, with --force only)")
    parser.add_argument("--force", action="store_true", help="replace files that exist")
    args = parser.parse_args()
    # Replacing a settings file's cryptor section replaces every key that it holds.
    existing = [p for p in (args.settings, args.signing_key) if os.path.exists(p)]
    if existing and not args.force:
        print("make-key-material.py: refusing to replace " + " and ".join(existing) +
              "; name new files with --settings and --signing-key, or give --force",
              file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as work:
        key_pem = os.path.join(work, "key.pem")
        openssl("genrsa", "-traditional", "-out", key_pem, "2048")
        private_der = openssl("rsa", "-in", key_pem, "-traditional", "-outform", "DER")
        public_der = openssl("rsa", "-in", key_pem, "-RSAPublicKey_out", "-outform", "DER")
        private_pem = openssl("rsa", "-in", key_pem, "-traditional")

        def rsa_encrypt(data: bytes) -> str:
            cipher = openssl("pkeyutl", "-encrypt", "-inkey", key_pem,
                             "-pkeyopt", "rsa_padding_mode:pkcs1", data=data)
            assert len(cipher) == 256
            return base64.b64encode(cipher).decode("ascii")

        aes_key = rsa_encrypt(secrets.token_bytes(32))
        aes_iv = rsa_encrypt(secrets.token_bytes(16))

    table = secrets.token_bytes(TABLE_SIZE)
    private_text = base64.b64encode(private_der)
    public_text = base64.b64encode(public_der)

    source = args.settings if os.path.exists(args.settings) else SHIPPED_SETTINGS
    with open(source, encoding="utf-8") as f:
        settings = json.load(f)
    settings["cryptor"] = {
        "scrambleTable": table.hex(),
        "privateKeyParts": [scramble(p, table) for p in split_in(private_text, PRIVATE_KEY_PIECES)],
        "publicKey": scramble(public_text, table),
        "aesKey": aes_key,
        "aesIv": aes_iv,
    }
    # The settings file holds the private key as well, merely scrambled.
    write_private(args.settings, (json.dumps(settings, indent=4) + "\n").encode("utf-8"))
    write_private(args.signing_key, private_pem)
    print(f"wrote {args.settings} and {args.signing_key}")


if __name__ == "__main__":
    sys.exit(main())

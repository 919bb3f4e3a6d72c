"""Known answers for the keychain's ECIES, made with python3-cryptography's own ECDH, X9.63 KDF
and AES-GCM (16-byte all-zero nonce, no AAD, ciphertext || 16-byte tag after the ephemeral key).

  ecies_vectors.py make        prints fresh vectors as JSON
  ecies_vectors.py open FILE   decrypts the vectors in FILE and prints their plaintexts as JSON
"""
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DIGESTS = {"SHA224": hashes.SHA224, "SHA256": hashes.SHA256, "SHA384": hashes.SHA384,
           "SHA512": hashes.SHA512}
ZERO_IV = bytes(16)


def point(key):
    return key.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def aes_key(digest, shared, ephemeral):
    return X963KDF(DIGESTS[digest](), 16, ephemeral).derive(shared)


def make():
    vectors = []
    for digest in DIGESTS:
        for size in (0, 1, 100, 5000):
            recipient = ec.generate_private_key(ec.SECP256R1())
            ephemeral = ec.generate_private_key(ec.SECP256R1())
            e = point(ephemeral.public_key())
            shared = ephemeral.exchange(ec.ECDH(), recipient.public_key())
            plaintext = os.urandom(size)
            body = AESGCM(aes_key(digest, shared, e)).encrypt(ZERO_IV, plaintext, None)
            vectors.append({
                "digest": digest,
                "scalar": recipient.private_numbers().private_value.to_bytes(32, "big").hex(),
                "point": point(recipient.public_key()).hex(),
                "plaintext": plaintext.hex(),
                "ciphertext": (e + body).hex(),
            })
    json.dump(vectors, sys.stdout)


def open_vectors(path):
    with open(path) as f:
        vectors = json.load(f)
    plaintexts = []
    for v in vectors:
        recipient = ec.derive_private_key(int(v["scalar"], 16), ec.SECP256R1())
        data = bytes.fromhex(v["ciphertext"])
        e = data[:65]
        ephemeral = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), e)
        shared = recipient.exchange(ec.ECDH(), ephemeral)
        plaintexts.append(
            AESGCM(aes_key(v["digest"], shared, e)).decrypt(ZERO_IV, data[65:], None).hex())
    json.dump(plaintexts, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1:] == ["make"]:
        make()
    elif len(sys.argv) == 3 and sys.argv[1] == "open":
        open_vectors(sys.argv[2])
    else:
        sys.exit(__doc__)

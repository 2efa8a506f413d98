"""xor_decrypt_bytes on 64 MiB against a plain copy of the same bytes, in the same run.

Each baseline is one fresh 64 MiB allocation and one memcpy, the least memory traffic that
xor_decrypt_bytes (which returns new bytes) could cost. ndarray.copy() backs its buffer
with huge pages, as xor_decrypt_bytes does; bytearray(data) faults in 4 KiB pages and is
shown for scale.
"""
import os

import numpy as np

from velatrix.engine.quillon import ENCRYPT_KEY, xor_decrypt_bytes
from timing import best_of  # noqa: E402

SIZE = 64 * 1024 * 1024
ROUNDS = 15



def main():
    data = os.urandom(SIZE)
    assert xor_decrypt_bytes(xor_decrypt_bytes(data)) == data

    array = np.frombuffer(data, dtype=np.uint8)
    copy_s = best_of(lambda: bytearray(data), ROUNDS)
    numpy_copy_s = best_of(lambda: array.copy(), ROUNDS)
    xor_s = best_of(lambda: xor_decrypt_bytes(data, ENCRYPT_KEY), ROUNDS)

    mib = SIZE / (1 << 20)
    print(f"memcpy  bytearray(data): {copy_s * 1e3:8.2f} ms  {mib / copy_s:8.0f} MiB/s")
    print(f"memcpy  ndarray.copy():  {numpy_copy_s * 1e3:8.2f} ms  {mib / numpy_copy_s:8.0f} MiB/s")
    print(f"xor_decrypt_bytes:       {xor_s * 1e3:8.2f} ms  {mib / xor_s:8.0f} MiB/s")
    print(f"ratio xor / memcpy (ndarray.copy):   {xor_s / numpy_copy_s:.2f}  (1.00 = as fast as a copy)")
    print(f"ratio xor / memcpy (bytearray copy): {xor_s / copy_s:.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the power stage's test firmware image: Intel HEX text in the exact form of the embedded
image (4,004 records, 63,960 data bytes from 0x08008000 to 0x080179DB with one 4-byte hole at
0x08016AFC, every checksum valid, records separated by single line feeds). The first data record
carries the test-image mark "DCF-TEST-IMAGE" followed by the version bytes; the rest are
pseudo-random bytes. Usage: make_test_image.py OUTPUT [MAJOR MINOR]"""
import sys

MARK = b"DCF-TEST-IMAGE"


def record(count_type_addr_data):
    count, address, rtype, data = count_type_addr_data
    body = bytes([count, (address >> 8) & 0xFF, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def main():
    out = sys.argv[1]
    major, minor = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (1, 5)
    seed = 0x1234567

    def random_bytes(n):
        nonlocal seed
        result = bytearray()
        for _ in range(n):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            result.append((seed >> 16) & 0xFF)
        return bytes(result)

    records = [record((2, 0, 4, bytes([0x08, 0x00])))]
    # First 64 KiB segment: 0x08008000-0x0800FFFF in 2,048 records of 16 bytes.
    for i in range(2048):
        data = MARK + bytes([major, minor]) if i == 0 else random_bytes(16)
        records.append(record((16, 0x8000 + 16 * i, 0, data)))
    records.append(record((2, 0, 4, bytes([0x08, 0x01]))))
    # Second segment: up to the hole at 0x6AFC, 1,711 records of 16 and one of 12.
    sizes_before = [16] * 1711 + [12]
    # After the hole (0x6B00-0x79DB): 235 records of 16 and five shorter ones, a short one last.
    sizes_after = [16] * 100 + [8] + [16] * 100 + [8] + [16] * 35 + [12, 4, 12]
    address = 0x0000
    for size in sizes_before:
        records.append(record((size, address, 0, random_bytes(size))))
        address += size
    assert address == 0x6AFC
    address = 0x6B00
    for size in sizes_after:
        records.append(record((size, address, 0, random_bytes(size))))
        address += size
    assert address == 0x79DC
    records.append(record((4, 0, 5, bytes([0x08, 0x00, 0x81, 0xAD]))))
    records.append(":00000001FF")
    text = "\n".join(records)
    assert len(records) == 4004 and len(text) == 175983, (len(records), len(text))
    with open(out, "w", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()

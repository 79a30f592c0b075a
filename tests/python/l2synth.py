"""Small synthetic NEXRAD Level II volumes for the Python tests.

Builds uncompressed Archive II buffers ("AR2V" header followed by the
message stream) or LDM-compressed ones (control word + bzip2 record), with
MSG_31 radials carrying a VOL block (optional) and 8- or 16-bit moment
blocks; and the single messages, frames and records the moment-function
tests feed in directly.
"""

import bz2
import struct

# Radial status codes.
START_ELEVATION, INTERMEDIATE, END_ELEVATION, START_VOLUME, END_VOLUME = 0, 1, 2, 3, 4

# The MSG_31 moment block names, as on the wire.
MOMENTS = ("REF", "VEL", "SW ", "ZDR", "PHI", "RHO", "CFP")


def volume_header(name=b"AR2V0006.001", julian_date=1, ms=0, icao=b"KTST"):
    assert len(name) == 12 and len(icao) == 4
    return name + struct.pack(">II", julian_date, ms) + icao


def moment_block(name, words, scale=2.0, offset=66.0, first_gate_m=2125, interval_m=250, word_size=8):
    """A moment block of gate words (bytes or ints): two bytes a word when
    word_size is 16, one byte otherwise."""
    assert len(name) == 3
    data = struct.pack(">%dH" % len(words), *words) if word_size == 16 else bytes(words)
    return (
        b"D" + name.encode()
        + b"\0\0\0\0"
        + struct.pack(">HHHHhBB", len(words), first_gate_m, interval_m, 0, 0, 0, word_size)
        + struct.pack(">ff", scale, offset)
        + data
    )


def vol_block(lat=35.0, lon=-97.0, height=370, vcp=21):
    block = (
        b"RVOL"
        + struct.pack(">HBB", 44, 1, 0)
        + struct.pack(">ff", lat, lon)
        + struct.pack(">hh", height, 20)
        + struct.pack(">fffff", 0.0, 0.0, 0.0, 0.0, 0.0)
        + struct.pack(">HH", vcp, 0)
    )
    assert len(block) == 44
    return block


def msg31_body(az, elev, elev_num, az_num, status, moments, *, time_ms=0, mjd=16953,
               radar_id=b"KTST", az_res=2, vol=None, clip_radial_length=False):
    """moments: list of (name, raw bytes[, scale, offset])."""
    blocks = []
    if vol is not None:
        blocks.append(vol)
    for m in moments:
        name, raw = m[0], m[1]
        scale, offset = (m[2], m[3]) if len(m) > 2 else (2.0, 66.0)
        blocks.append(moment_block(name, raw, scale, offset))
    return msg31_blocks_body(az, elev, elev_num, az_num, status, blocks, time_ms=time_ms, mjd=mjd,
                             radar_id=radar_id, az_res=az_res, clip_radial_length=clip_radial_length)


def msg31_blocks_body(az, elev, elev_num, az_num, status, blocks, *, time_ms=0, mjd=16953,
                      radar_id=b"KTST", az_res=2, radial_length=None, clip_radial_length=False):
    """A MSG_31 body of ready-made data blocks. radial_length defaults to
    the body's length, in the field's 16 bits: its low bits, or 65535 for a
    longer body with clip_radial_length (the readers do not use the field)."""
    pointers, pos = [], 68
    for b in blocks:
        pointers.append(pos)
        pos += len(b)
    pointers += [0] * (9 - len(pointers))
    if radial_length is None:
        radial_length = min(pos, 0xFFFF) if clip_radial_length else pos
    header = (
        radar_id
        + struct.pack(">IHHf", time_ms, mjd, az_num, az)
        + struct.pack(">BBHBBBBf", 0, 0, radial_length & 0xFFFF, az_res, status, elev_num, 0, elev)
        + struct.pack(">BBH", 0, 0, len(blocks))
        + struct.pack(">9I", *pointers)
    )
    assert len(header) == 68
    return header + b"".join(blocks)


def message(msg_type, body, *, seq=1, julian_date=16953, ms=0, size=None, pad=True, size_in_segments=False):
    """A message with its 12 zero bytes and 16-byte header. An odd body gets
    a zero byte unless `pad` is false. message_size is the halfwords of
    header and body unless `size` is given, at most 65535: the readers bound
    a MSG_31 by the stream, not by its declared size. With size_in_segments,
    message_size is 65535 and the two segment fields hold the byte count of
    header and body, the form for messages longer than 65,535 halfwords."""
    if pad and len(body) % 2:
        body += b"\0"
    if size_in_segments:
        count = 16 + len(body)
        size, segments = 65535, (count >> 16, count & 0xFFFF)
    else:
        if size is None:
            size = min((16 + len(body)) // 2, 0xFFFF)
        segments = (1, 1)
    header = struct.pack(">HBBHHIHH", size, 0, msg_type, seq, julian_date, ms, *segments)
    frame = b"\0" * 12 + header + body
    if msg_type != 31:  # framed messages occupy 2432 bytes
        frame = frame.ljust(2432, b"\0")
    return frame


def sweep_radials(elev_num, elev, n_rays, gates, *, moments=("REF",), first_of_volume=False,
                  last_of_volume=False, complete=True, vol=True, start_ms=0, value=100,
                  az_step=None, mjd=16953, vcp=21):
    """The MSG_31 messages of one sweep; `complete=False` leaves out its end status."""
    step = az_step if az_step is not None else 360.0 / n_rays
    out = []
    for i in range(n_rays):
        if i == 0:
            status = START_VOLUME if first_of_volume else START_ELEVATION
        elif i == n_rays - 1 and complete:
            status = END_VOLUME if last_of_volume else END_ELEVATION
        else:
            status = INTERMEDIATE
        raw = bytes([(value + i + g) % 256 for g in range(gates)])
        body = msg31_body(
            (i * step + step / 2) % 360.0, elev, elev_num, i + 1, status,
            [(m, raw) for m in moments],
            time_ms=start_ms + 100 * i, mjd=mjd, vol=vol_block(vcp=vcp) if vol else None,
        )
        out.append(message(31, body, julian_date=mjd, ms=start_ms + 100 * i))
    return out


def volume_stream(sweeps=((1, 0.5), (2, 1.5), (3, 2.5)), n_rays=8, gates=6,
                  moments=("REF", "VEL"), vol=True, last_complete=True, mjd=16953, base_ms=0,
                  sweep_ms=10_000, vcp=21):
    msgs = []
    for k, (num, elev) in enumerate(sweeps):
        msgs += sweep_radials(
            num, elev, n_rays, gates, moments=moments, first_of_volume=(k == 0),
            last_of_volume=(k == len(sweeps) - 1),
            complete=(last_complete or k < len(sweeps) - 1), vol=vol,
            start_ms=base_ms + sweep_ms * k, value=10 * k, mjd=mjd, vcp=vcp,
        )
    return b"".join(msgs)


def uncompressed_volume(**kw):
    return volume_header() + volume_stream(**kw)


def ldm_record(stream, negative=False, level=9):
    """A control word (minus the length with `negative`; readers ignore the
    sign) and the stream compressed by bzip2 at `level`."""
    payload = bz2.compress(stream, level)
    return struct.pack(">i", -len(payload) if negative else len(payload)) + payload


def ldm_volume(**kw):
    return volume_header() + ldm_record(volume_stream(**kw))


def ldm_record_ranges(buf):
    """(start, end) byte ranges of the LDM records of a volume, control word
    included (after the 24-byte volume header when there is one)."""
    p = 24 if buf[:4] == b"AR2V" else 0
    out = []
    while p + 4 <= len(buf):
        n = abs(struct.unpack(">i", buf[p:p + 4])[0])
        out.append((p, p + 4 + n))
        p += 4 + n
    return out


def record_stream(buf, index):
    """The decompressed message stream of the volume's LDM record `index`."""
    start, end = ldm_record_ranges(buf)[index]
    return bz2.decompress(buf[start + 4:end])


def open_two_radial_sweeps(n_sweeps, az_res=2, step=1.0, gates=65534):
    """One LDM record of `n_sweeps` sweeps of two radials, elevation numbers
    1, 2, 1, 2, ..: the first radial carries every moment with `gates`
    gates each, the second a 0-gate REF block `step` degrees on that ends
    the sweep, which never opened (so every sweep is incomplete). Padded,
    each becomes 360 rays for az_res 2, 720 for 1, and 360 / step for 0; a
    few hundred bytes that ask for gigabytes."""
    vcp = message(5, struct.pack(">HHHHBBBBxxxxHHxx", 0, 2, 21, 1, 0, 1, 2, 0, 0, 0)
                  + struct.pack(">HBBBB", 88, 1, 1, 0, 1) + bytes(18))
    msgs = [vcp]
    for k in range(n_sweeps):
        elev_num = 1 + k % 2
        first = [moment_block(m, bytes(g % 256 for g in range(gates))) for m in MOMENTS]
        msgs.append(message(31, msg31_blocks_body(0.0, 0.5, elev_num, 1, INTERMEDIATE, first, az_res=az_res,
                                                  clip_radial_length=True)))
        msgs.append(message(31, msg31_blocks_body(step, 0.5, elev_num, 2, END_ELEVATION,
                                                  [moment_block("REF", b"")], az_res=az_res)))
    return volume_header() + ldm_record(b"".join(msgs))


# bzip2 stream framing: the magic that starts each block and the one that
# ends the stream, both 48 bits and not byte-aligned after the first block.
_BZ_BLOCK_MAGIC = 0x314159265359
_BZ_END_MAGIC = 0x177245385090


def repeated_bzip2(unit, copies):
    """A bzip2 stream whose content is `unit` repeated `copies` times, made
    by compressing `unit` once (it must fit one block) and repeating that
    block's bits: a stream of many megabytes in a fraction of a second,
    where compressing its content would take seconds. Each block carries its
    own CRC; the stream's CRC combines them."""
    one = bz2.compress(unit, 9)
    body = one[4:]  # after "BZh9"
    nbits = 8 * len(body)
    bits = int.from_bytes(body, "big")
    for pad in range(8):  # the stream ends with 0-7 zero bits to a byte boundary
        end = nbits - pad - 80
        if (bits >> (nbits - end - 48)) & ((1 << 48) - 1) == _BZ_END_MAGIC and not bits & ((1 << pad) - 1):
            break
    else:
        raise ValueError("no end of stream")
    block_bits = end
    block = bits >> (nbits - end)
    assert block >> (block_bits - 48) == _BZ_BLOCK_MAGIC, "unit does not fit one block"
    crc = (block >> (block_bits - 80)) & 0xFFFFFFFF
    stored = (bits >> (pad)) & 0xFFFFFFFF
    assert stored == crc, "unit does not fit one block"
    combined, out, out_bits = 0, 0, 0
    for _ in range(copies):
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ crc
    # Doubling rather than one shift per copy: the big integer grows to the
    # stream's size a logarithmic number of times.
    rep, rep_bits, n = block, block_bits, copies
    while n:
        if n & 1:
            out, out_bits = (out << rep_bits) | rep, out_bits + rep_bits
        rep, rep_bits, n = (rep << rep_bits) | rep, 2 * rep_bits, n >> 1
    out = (((out << 48) | _BZ_END_MAGIC) << 32) | combined
    out_bits += 80
    tail = -out_bits % 8
    return one[:4] + (out << tail).to_bytes((out_bits + tail) // 8, "big")


def tiny_radial():
    """A MSG_31 of one REF block of no gates, 124 bytes: the radial that
    makes the most radials of a record's bytes."""
    return message(31, msg31_body(0.0, 0.5, 1, 1, INTERMEDIATE, [("REF", b"")]), pad=False)


def tiny_radial_records(records, record_bytes):
    """An Archive II volume of `records` LDM records, each about
    `record_bytes` of tiny_radial() messages and a few kilobytes
    compressed (the same payload in each)."""
    radial = tiny_radial()
    # 5600 radials are 694,400 bytes: one block whatever bzip2's run-length
    # step makes of them.
    per_block = 5600
    copies = max(1, record_bytes // (per_block * len(radial)))
    payload = repeated_bzip2(radial * per_block, copies)
    record = struct.pack(">i", len(payload)) + payload
    return volume_header() + record * records

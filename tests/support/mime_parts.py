"""Reads one Internet message with Python's email package and gives back its
parts: every attachment's decoded bytes go to OUTDIR/<n> (n counted from 1)
and a line "n<TAB>name<TAB>filename" is printed for it; the text part's bytes
go to OUTDIR/text. Exits with 1 when the parser reports any defect.

Usage: mime_parts.py MESSAGE OUTDIR
"""
import email
import os
import sys


def main(message_path, out_dir):
    with open(message_path, "rb") as f:
        message = email.message_from_binary_file(f)
    if not message.is_multipart():
        print("not multipart", file=sys.stderr)
        return 1
    count = 0
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        if part.get_filename() is None:
            target = os.path.join(out_dir, "text")
        else:
            count += 1
            target = os.path.join(out_dir, str(count))
            print(f"{count}\t{part.get_param('name')}\t{part.get_filename()}")
        with open(target, "wb") as f:
            f.write(payload)
    defects = [(type(d).__name__) for p in message.walk() for d in p.defects]
    if defects:
        print("defects: " + ", ".join(defects), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

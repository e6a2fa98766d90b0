"""Reads one Internet message as a mail client would, with Python's email
package and its default policy, and prints what a reader shows of it, one
item a line, every text as the hex of its UTF-8 bytes:

  from|to|cc <TAB> display name <TAB> address      one line per mailbox
  subject <TAB> text
  part <TAB> filename <TAB> name                   one line per attachment,
                                                   its bytes in OUTDIR/<n>
  text <TAB> content type <TAB> charset <TAB> transfer encoding
                                                   the first part that is no
                                                   attachment, its decoded
                                                   bytes in OUTDIR/text
  defect <TAB> where: kind                         every defect reported

Usage: read_mail.py MESSAGE OUTDIR
"""
import email
import email.policy
import os
import sys


def hexed(text):
    return ("" if text is None else str(text)).encode("utf-8", "surrogateescape").hex()


def main(message_path, out_dir):
    with open(message_path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    lines = []
    defects = []
    for name in ("from", "to", "cc"):
        header = message[name]
        if header is None:
            continue
        defects += [f"{name}: {type(d).__name__}" for d in header.defects]
        for address in header.addresses:
            lines.append(f"{name}\t{hexed(address.display_name)}\t{hexed(address.addr_spec)}")
    if message["subject"] is not None:
        defects += [f"subject: {type(d).__name__}" for d in message["subject"].defects]
        lines.append(f"subject\t{hexed(message['subject'])}")
    count = 0
    text_seen = False
    for part in message.walk():
        defects += [f"part: {type(d).__name__}" for d in part.defects]
        if part.is_multipart():
            continue
        if part.get_filename() is None:
            if not text_seen:
                text_seen = True
                with open(os.path.join(out_dir, "text"), "wb") as f:
                    f.write(part.get_payload(decode=True))
                lines.append("text\t%s\t%s\t%s" % (
                    hexed(part.get_content_type()), hexed(part.get_param("charset")),
                    hexed(part.get("content-transfer-encoding"))))
            continue
        for name in ("content-disposition",):
            defects += [f"{name}: {type(d).__name__}" for d in part[name].defects]
        count += 1
        with open(os.path.join(out_dir, str(count)), "wb") as f:
            f.write(part.get_payload(decode=True))
        lines.append(f"part\t{hexed(part.get_filename())}\t{hexed(part.get_param('name'))}")
    lines += [f"defect\t{hexed(d)}" for d in defects]
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

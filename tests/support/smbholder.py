#!/usr/bin/python3
# Another SMB client: opens a file of a share for writing through the server itself (not
# through a mount), says "open", and holds it open until a line "write" comes on its input;
# then it writes the picture PICTURE (a local file) into it, closes it and says "written".
#
#   smbholder.py smb://127.0.0.1:PORT/SHARE/NAME USER PASSWORD PICTURE
import os
import sys

import smbc

url, user, password, picture = sys.argv[1:5]
context = smbc.Context(auth_fn=lambda server, share, workgroup, username, pw: ("WORKGROUP", user, password))
held = context.open(url, os.O_WRONLY)
print("open", flush=True)
if sys.stdin.readline().strip() != "write":
    sys.exit(1)
with open(picture, "rb") as source:
    data = source.read()
for at in range(0, len(data), 65536):
    held.write(data[at : at + 65536])
held.close()
print("written", flush=True)

#!/usr/bin/python3
"""The other workstation of the Samba tests: an SMB 3 client that takes
commands on standard input, one a line, and answers each with one line,
"OK ..." or "ERR <NT status name>".

    connect HOST PORT USER PASSWORD SHARE
    open NAME ACCESS SHARING OPLOCK       -> OK <handle> <granted oplock level>
         ACCESS  letters of r (read) w (write) d (delete), or "-"
         SHARING letters of r w d, or "-" (deny all)
         OPLOCK  none | level2 | exclusive | batch
    lock HANDLE OFFSET LENGTH             (exclusive, fail at once)
    waitlock HANDLE OFFSET LENGTH         (exclusive, waits until granted)
    unlock HANDLE OFFSET LENGTH
    read HANDLE OFFSET LENGTH             -> OK <bytes in hex>
    write HANDLE OFFSET HEX               -> OK <count>
    size HANDLE                           -> OK <end of file>
    rename HANDLE NEWNAME                 (set-info rename, no replace)
    delete HANDLE                         (set-info delete pending)
    close HANDLE
    quit

The requests are built here on impacket's packet structures, so that every
answer's status reaches the test as it came from the server.
"""
import sys

from impacket import nt_errors
from impacket import smb3structs as s
from impacket.smbconnection import SMBConnection

OPLOCKS = {
    "none": s.SMB2_OPLOCK_LEVEL_NONE,
    "level2": s.SMB2_OPLOCK_LEVEL_II,
    "exclusive": s.SMB2_OPLOCK_LEVEL_EXCLUSIVE,
    "batch": s.SMB2_OPLOCK_LEVEL_BATCH,
}
OPLOCK_NAMES = {v: k for k, v in OPLOCKS.items()}


class Failure(Exception):
    pass


def status_name(status):
    entry = nt_errors.ERROR_MESSAGES.get(status)
    return entry[0] if entry else "0x%08X" % status


class Peer:
    def __init__(self):
        self.connection = None
        self.smb = None
        self.tree = None
        self.handles = {}
        self.next_handle = 1

    # One request and its answer; a status other than success is a failure.
    def request(self, command, body):
        packet = self.smb.SMB_PACKET()
        packet["Command"] = command
        packet["TreeID"] = self.tree
        packet["Data"] = body
        answer = self.smb.recvSMB(self.smb.sendSMB(packet))
        if answer["Status"] != nt_errors.STATUS_SUCCESS:
            raise Failure(status_name(answer["Status"]))
        return answer

    def file_id(self, handle):
        try:
            return self.handles[int(handle)]
        except (KeyError, ValueError):
            raise Failure("NO_SUCH_HANDLE")

    def do_connect(self, host, port, user, password, share):
        self.connection = SMBConnection(host, host, sess_port=int(port),
                                        preferredDialect=s.SMB2_DIALECT_30)
        self.connection.login(user, password)
        self.smb = self.connection.getSMBServer()
        self.tree = self.connection.connectTree(share)
        return "%x" % self.connection.getDialect()

    def do_open(self, name, access, sharing, oplock):
        desired = s.FILE_READ_ATTRIBUTES | s.SYNCHRONIZE
        if "r" in access:
            desired |= s.FILE_READ_DATA
        if "w" in access:
            desired |= s.FILE_WRITE_DATA
        if "d" in access:
            desired |= s.DELETE
        share = 0
        if "r" in sharing:
            share |= s.FILE_SHARE_READ
        if "w" in sharing:
            share |= s.FILE_SHARE_WRITE
        if "d" in sharing:
            share |= s.FILE_SHARE_DELETE
        create = s.SMB2Create()
        create["SecurityFlags"] = 0
        create["RequestedOplockLevel"] = OPLOCKS[oplock]
        create["ImpersonationLevel"] = s.SMB2_IL_IMPERSONATION
        create["DesiredAccess"] = desired
        create["FileAttributes"] = 0
        create["ShareAccess"] = share
        create["CreateDisposition"] = s.FILE_OPEN
        create["CreateOptions"] = s.FILE_NON_DIRECTORY_FILE
        create["NameLength"] = len(name) * 2
        create["Buffer"] = name.encode("utf-16le")
        create["CreateContextsOffset"] = 0
        create["CreateContextsLength"] = 0
        answer = self.request(s.SMB2_CREATE, create)
        response = s.SMB2Create_Response(answer["Data"])
        handle = self.next_handle
        self.next_handle += 1
        self.handles[handle] = response["FileID"].getData()
        level = response["OplockLevel"]
        return "%d %s" % (handle, OPLOCK_NAMES.get(level, "0x%02x" % level))

    def lock_request(self, handle, offset, length, flags):
        element = s.SMB2_LOCK_ELEMENT()
        element["Offset"] = int(offset)
        element["Length"] = int(length)
        element["Flags"] = flags
        lock = s.SMB2Lock()
        lock["FileID"] = self.file_id(handle)
        lock["LockCount"] = 1
        lock["LockSequence"] = 0
        lock["Locks"] = element.getData()
        self.request(s.SMB2_LOCK, lock)
        return ""

    def do_lock(self, handle, offset, length):
        return self.lock_request(handle, offset, length,
                                 s.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)

    def do_waitlock(self, handle, offset, length):
        return self.lock_request(handle, offset, length, s.SMB2_LOCKFLAG_EXCLUSIVE_LOCK)

    def do_unlock(self, handle, offset, length):
        return self.lock_request(handle, offset, length, s.SMB2_LOCKFLAG_UNLOCK)

    def do_read(self, handle, offset, length):
        read = s.SMB2Read()
        read["Padding"] = 0x50
        read["FileID"] = self.file_id(handle)
        read["Length"] = int(length)
        read["Offset"] = int(offset)
        read["MinimumCount"] = 0
        read["Channel"] = 0
        read["RemainingBytes"] = 0
        read["Buffer"] = b"\x00"
        answer = self.request(s.SMB2_READ, read)
        return s.SMB2Read_Response(answer["Data"])["Buffer"].hex()

    def do_write(self, handle, offset, data):
        payload = bytes.fromhex(data)
        write = s.SMB2Write()
        write["Offset"] = int(offset)
        write["Length"] = len(payload)
        write["FileID"] = self.file_id(handle)
        write["Channel"] = 0
        write["RemainingBytes"] = 0
        write["WriteChannelInfoOffset"] = 0
        write["WriteChannelInfoLength"] = 0
        write["Flags"] = 0
        write["Buffer"] = payload
        answer = self.request(s.SMB2_WRITE, write)
        return str(s.SMB2Write_Response(answer["Data"])["Count"])

    def set_info(self, handle, info_class, blob):
        info = s.SMB2SetInfo()
        info["InfoType"] = s.SMB2_0_INFO_FILE
        info["FileInfoClass"] = info_class
        info["BufferLength"] = len(blob)
        info["AdditionalInformation"] = 0
        info["FileID"] = self.file_id(handle)
        info["Buffer"] = blob
        self.request(s.SMB2_SET_INFO, info)
        return ""

    def do_size(self, handle):
        query = s.SMB2QueryInfo()
        query["InfoType"] = s.SMB2_0_INFO_FILE
        query["FileInfoClass"] = s.SMB2_FILE_STANDARD_INFO
        query["OutputBufferLength"] = 65535
        query["InputBufferOffset"] = 0x68
        query["InputBufferLength"] = 0
        query["AdditionalInformation"] = 0
        query["Flags"] = 0
        query["FileID"] = self.file_id(handle)
        query["Buffer"] = b"\x00"
        answer = self.request(s.SMB2_QUERY_INFO, query)
        info = s.FILE_STANDARD_INFORMATION(s.SMB2QueryInfo_Response(answer["Data"])["Buffer"])
        return str(info["EndOfFile"])

    def do_rename(self, handle, new_name):
        rename = s.FILE_RENAME_INFORMATION_TYPE_2()
        rename["ReplaceIfExists"] = 0
        rename["RootDirectory"] = b"\x00" * 8
        rename["FileNameLength"] = len(new_name) * 2
        rename["FileName"] = new_name.encode("utf-16le")
        return self.set_info(handle, s.SMB2_FILE_RENAME_INFO, rename.getData())

    def do_delete(self, handle):
        return self.set_info(handle, s.SMB2_FILE_DISPOSITION_INFO, b"\x01")

    def do_close(self, handle):
        close = s.SMB2Close()
        close["Flags"] = 0
        close["FileID"] = self.file_id(handle)
        self.request(s.SMB2_CLOSE, close)
        del self.handles[int(handle)]
        return ""


def main():
    peer = Peer()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            print("OK", flush=True)
            break
        action = getattr(peer, "do_" + words[0], None)
        try:
            if action is None:
                raise Failure("UNKNOWN_COMMAND")
            result = action(*words[1:])
            print(("OK " + result).rstrip(), flush=True)
        except Failure as failure:
            print("ERR %s" % failure, flush=True)
        except Exception as error:  # an SMB error of impacket's own calls
            code = getattr(error, "getErrorCode", lambda: None)()
            text = status_name(code) if code is not None else type(error).__name__
            print("ERR %s" % text, flush=True)


if __name__ == "__main__":
    main()

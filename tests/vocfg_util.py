"""What the system tests of objects on the bus share: the ids of the
standard object commands, object keys and errors (as vo/ids.h has them),
the check that a reply is not an error, and the description of a test
daemon built in the tree."""

from conftest import find_binary

# Standard object commands.
CMD_GETOBJ = 0xFE0002
CMD_SETOBJ = 0xFE0003
CMD_GETALL = 0xFE0004
CMD_ADDOBJ = 0xFE0005
CMD_REMOVEOBJ = 0xFE0006
CMD_MOVEOBJ = 0xFE0007
CMD_GET = 0xFE000D
CMD_SET = 0xFE000E
CMD_SUBSCRIBE = 0xFE0101
CMD_UNSUBSCRIBE = 0xFE0102
CMD_OBJ_CHANGED = 0xFE0103
CMD_UNDO = 0xFE0104
SYS_SUBSCRIBE_CMD = 0xFF0011

# Object keys.
OBJ_ID = 0xFE0001
OBJ_LIST = 0xFE0002
OBJ_CONTINUE = 0xFE0003
OBJ_MAX_COUNT = 0xFE0004
OBJ_NEXT = 0xFE0005
OBJ_FLAGS = 0xFE000C
OBJ_NAME = 0xFE0010
OBJ_VERSION = 0xFE0012
OBJ_GONE = 0xFE0013
OBJ_BATCH_COUNT = 0xFE0018
OBJ_COUNT = 0xFE0019

# Errors of the object commands.
ERR_EXISTS = 0xFE0007
ERR_BAD_VALUE = 0xFE0008

# Ids of an ordered map's chain.
ID_NONE = 0xFFFFFFFF
HEAD = 0xFFFFFFFE


def ok(r):
    """The reply r, after checking it is not an error."""
    assert not r.is_error, r
    return r


def describe_daemon(sb, name, prog):
    """Installs the built program `name` into the sandbox as program `prog`
    (log device of the same number); the loader starts it on demand."""
    path = sb.install(name, find_binary(name))
    sb.programs.append({"id": prog, "path": path, "logID": prog})
    sb.make_log_device(prog)

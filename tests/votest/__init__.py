"""votest: what the system tests share.

    votest.paths     source and build folders, find_binary()
    votest.ids       protocol ids, generated at build time from the C++ headers
    votest.wire      typed ids, Msg, flatten/unflatten, frame
    votest.store     store files: read and write records
    votest.client    BusClient (local socket, TCP, raw frames), ok()
    votest.netns     NetNs: a network namespace of the test's own
    votest.scenario  Scenario: the behaviour of a test program, as data
    votest.sandbox   Sandbox (root folder + loader), description_xml()
    votest.wait      wait_for(), pid_alive(), procs_with_root()
    votest.standins  add_standin(), StandinFixture: stand-in services
    votest.routers   TwoRouters: routers A and B on a link, faults on it
    votest.link      the relay that joins two routers (run by TwoRouters)

Everything public is also importable from the package itself
(``from votest import Sandbox, U32, TP_ECHO``).  Fixtures live in the
conftest.py files, not here.
"""

from votest.paths import BUILD_DIR, SOURCE_DIR, TESTS_DIR, build_dir, find_binary  # noqa: F401
from votest.ids import *  # noqa: F401,F403
from votest.wire import (  # noqa: F401
    ADDR6, BOOL, MSG, MSGA, RAW, STR, STRA, U32, U32A, U64, BadMessage, Msg, flatten, frame, tid,
    unflatten,
)
from votest.client import BusClient, ok  # noqa: F401
from votest.netns import NetNs  # noqa: F401
from votest.scenario import Scenario  # noqa: F401
from votest.sandbox import ATTR, Sandbox, describe_daemon, description_xml  # noqa: F401
from votest.wait import pid_alive, procs_with_root, wait_for  # noqa: F401
from votest.standins import (  # noqa: F401
    SI_ANY, SI_LOOP, StandIn, StandinFixture, add_standin, read_records,
)
from votest.routers import TwoRouters, ns_path, tmpfs_prefix  # noqa: F401
from votest.store import (  # noqa: F401
    read_store_record, store_records, write_store_record, write_store_records,
)

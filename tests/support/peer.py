"""Scripts that need a peer of the test environment (node-bacnet, Chromium, ...): where it is
missing they skip on a developer's machine but fail under CI (CI=true), so that a missing
install step shows. The C++ tests do the same through support/peer.h."""
import os


def in_ci():
    return os.environ.get("CI") == "true"


def missing_peer_fails():
    """Whether a missing peer counts as a failure rather than a skip."""
    return in_ci()

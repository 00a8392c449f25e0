#!/bin/sh
# A scripted browser for the sign-in tests: opens the URL it is given,
# follows redirects as a browser does, and writes the page it ends on to the
# file named by its second argument (or drops it).
set -eu
exec curl --silent --show-error --noproxy '*' --location --max-redirs 10 \
  --output "${2:-/dev/null}" "$1"

#!/bin/sh
# The browser of the end-to-end test. It notes the address it is asked to
# open, then follows the redirects as a browser does (the stand-in service
# approves a sign-in at once) and keeps the page it ends on.
set -eu
printf '%s\n' "$1" >>"${PIXMORA_E2E_BROWSER_LOG:-/dev/null}"
exec curl --silent --show-error --noproxy '*' --location --max-redirs 10 \
  --output "${PIXMORA_E2E_BROWSER_PAGE:-/dev/null}" "$1"

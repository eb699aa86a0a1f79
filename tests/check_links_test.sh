#!/usr/bin/env bash
# The link check must report each kind of broken link and nothing else:
# a missing file, a missing heading in another file and in the same file.
set -euo pipefail
# Arguments: the Python interpreter and the checker.
checker=("$1" "$2")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs"
cat >"$tree/README.md" <<'MD'
# Front door
[guide](docs/guide.md) [its part](docs/guide.md#when-something-goes-wrong)
[the second](docs/guide.md#install-1) [outside](https://example.invalid/x)
[gone](docs/missing.md) [no such part](docs/guide.md#nowhere)
[here](#front-door) [not here](#elsewhere) `[code](not/a/link.md)`
```
[fenced](not/a/link.md)
```
MD
cat >"$tree/docs/guide.md" <<'MD'
# Guide
## When something goes wrong
## Install
## Install
See [the door](../README.md#front-door).
MD
set +e
out=$("${checker[@]}" "$tree" 2>/dev/null)
status=$?
set -e
expected="README.md:4: docs/missing.md: no such file
README.md:4: docs/guide.md#nowhere: no heading '#nowhere' in docs/guide.md
README.md:5: #elsewhere: no heading '#elsewhere' in README.md"
if [ "$status" != 1 ] || [ "$out" != "$expected" ]; then
  echo "status $status, output:"; echo "$out"
  echo "expected status 1 and:"; echo "$expected"
  exit 1
fi
# The project's own Markdown files.
"${checker[@]}"

#!/usr/bin/env bash
# The bash completion for orvane: what it offers after each kind of word.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
source /usr/share/bash-completion/bash_completion
source "$1"
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch core.rbf menu.bin
mkdir out

# Completes the last word of a command line (the line ends where the cursor is).
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  # bash splits words at blanks and at '=' and ':', which become words.
  read -ra COMP_WORDS <<<"$(sed 's/\([=:]\)/ \1 /g' <<<"$COMP_LINE")"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orvane orvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

slots='0 1 10 11 12 13 14 15 2 3 4 5 6 7 8 9'
files='core.rbf menu.bin out'
failed=0
while IFS='|' read -r line expected; do
  actual=$(complete_line "$line")
  if [[ $actual != "$expected" ]]; then
    echo "FAIL: '$line' offered '$actual', expected '$expected'"
    failed=1
  fi
done <<EOF_CASES
orvane |bench bootloader devices doctor extract info jtag mem read restore start station verify write
orvane do|doctor
orvane --json doctor |
orvane --json --device 1-4.2 st|start station
orvane --de|--debug --device
orvane --device |all
orvane --device a|all
orvane --device 1:4 |bench bootloader devices doctor extract info jtag mem read restore start station verify write
orvane --device all --device 1-2 w|write
orvane --wait |bench bootloader devices doctor extract info jtag mem read restore start station verify write
orvane --wait=5 i|info
orvane --wait=|
orvane --rec|--record
orvane --li|--link
orvane --link |plain posted
orvane --link posted i|info
orvane bench --|--help --slot
orvane bench --slot |$slots
orvane --link plain bench --slot 3 |
orvane --record |$files
orvane --record out/s.pcapng i|info
orvane --record s.pcapng write 3 |$files
orvane write |$slots
orvane write 1|1 10 11 12 13 14 15
orvane write 3 |$files
orvane write 3 core.rbf |
orvane write 3 core.rbf --rom |$files
orvane write 3 core.rbf --rom menu.bin --name |
orvane write 3 core.rbf --|--help --name --rom --verify
orvane read |$slots
orvane station |restore verify write
orvane station --|--count --help --log --quiet --record
orvane station --record |out
orvane station --log |$files
orvane station --count 5 --record out w|write
orvane station --count 5 write |$slots
orvane station write 3 |$files
orvane station write 3 core.rbf --|--help --name --rom --verify
orvane station restore --|--all --help --verify
orvane read --|--all --help
orvane read 2 |$files
orvane read --all |$files
orvane read --all x |
orvane restore --all x --|--help --verify
orvane verify 2 x |
orvane extract 4 |out
orvane start |$slots
orvane start 3 |
orvane bootloader |
orvane mem |read write
orvane mem read 0x100 16 |$files
orvane mem read 0x100 |
orvane mem write 0 |$files
EOF_CASES
exit $failed

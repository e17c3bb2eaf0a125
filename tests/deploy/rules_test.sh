#!/usr/bin/env bash
# promtool checks the alerting rules and runs their unit tests.
#   rules_test.sh <quillet.rules.yml> <quillet.rules.test.yml>
set -euo pipefail
promtool check rules "$1"
promtool test rules "$2"

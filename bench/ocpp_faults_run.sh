#!/usr/bin/env bash
# The long run of charges through central-system drops, outages and station kills: the whole
# program in its private namespace with the simulated car and the scripted central system, many
# charges back to back (remote starts while the central system is reachable, free mode while it
# is not), each with a drop and a kill at random moments by chance, then the run checker over
# the central system's record and the station's store. Prints the seed first (replay a failure
# with the same seed), a line per charge, and at the end the counts, the duration, the run's
# summary and any violation.
# Usage: bench/ocpp_faults_run.sh [charges] [seed]   (needs the release build's test_app)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
charges=${1:-200}
seed=${2:-$(date +%s)}
echo "seed $seed, $charges charges"
DCF_OCPP_LONG_RUN_CHARGES=$charges DCF_OCPP_LONG_RUN_SEED=$seed \
  "$root/build/release/tests/test_app" --gtest_filter='StationOcppLongRun.*' \
  --gtest_also_run_disabled_tests

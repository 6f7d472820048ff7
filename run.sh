#!/usr/bin/env bash
# The main job on the embedded default: set up and build, create a project
# (registry, project database, settings) in a registry of the demo's own,
# register the modules, and run the log server through its lifecycle against
# the runtime, printing what it does; then write entries through it, one at a
# time and as a CSV batch, and show them in the current logbook and the list
# of logbooks.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
demo=$PWD/build/demo
export KX_REGISTRY=${KX_REGISTRY:-$demo/registry.reg}
export KX_RUNTIME_LOG=${KX_RUNTIME_LOG:-$demo/Kestrun.LOG}
mkdir -p "$demo"
echo "== registry: $KX_REGISTRY"
build/bin/kxlog init --dir "$demo/Plant1" --name Plant1
build/bin/kxlog version
echo "== settings of the project"
build/bin/kxlog config list
echo "== lifecycle (reports of the runtime's message sink with -v)"
build/bin/kxlog -v status
echo "== kernel variables"
build/bin/kxlog var list
echo "== catalogue"
build/bin/kxlog catalog add-category Alarm
build/bin/kxlog catalog add-event Alarm High
build/bin/kxlog catalog add-event Alarm Low
build/bin/kxlog catalog add-category Operator
build/bin/kxlog catalog add-event Operator Acknowledge
echo "== entries, one at a time"
build/bin/kxlog log Alarm High "Tank 1 high" --param1 T1 --param2 95
build/bin/kxlog log Alarm Low "Tank 2 low" --param1 T2 --param2 4
build/bin/kxlog log Operator Acknowledge "Tank 1 high acknowledged" --user operator1 --machine hmi-2
build/bin/kxlog log Alarm High "Tank 3 high, reported late" --time "$(date +%Y-%m-%dT%H:00:00)"
echo "== entries, a batch"
build/bin/kxlog log --batch - --user operator1 --machine hmi-2 <<'CSV'
category,event,time,text,param1,param2
Alarm,High,,"Tank 4 high, ""pump P4"" started",T4,97
Alarm,Low,,Tank 4 low,T4,3
Operator,Acknowledge,,"Tank 4: two alarms
acknowledged together",,2
CSV
echo "== the current logbook"
build/bin/kxlog current
logbook=$(build/bin/kxlog current | sed -n 2p)
sqlite3 -header -column "$logbook" \
  "SELECT ID, CatID, Event, User, Machine, strftime('%Y-%m-%d %H:%M:%f', Date + 2415018.5) AS Date,
          replace(Text, char(10), ' / ') AS Text, Param1, Param2 FROM Logbook ORDER BY ID"
echo "== the logbooks"
build/bin/kxlog files

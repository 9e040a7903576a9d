#!/bin/sh
# Runs inside the throw-away root (systemd-nspawn, no init): installs,
# upgrades, removes and purges the package and checks what each step leaves.
#   lifecycle_inside.sh OLD.deb NEW.deb OLD_VERSION NEW_VERSION
set -u
old=$1 new=$2 oldv=$3 newv=$4
conf=/etc/tarnwick/ferrowatch.yaml
state=/var/lib/tarnwick/ferrowatch
failed=0
ok() { echo "ok - $*"; }
bad() { echo "FAIL - $*"; failed=1; }
check() { desc=$1; shift; if "$@"; then ok "$desc"; else bad "$desc"; fi; }
owner_mode() { stat -c '%U %a' "$1" 2>/dev/null; }
export DEBIAN_FRONTEND=noninteractive

echo "# install $oldv"
dpkg -i "$old" || bad "dpkg -i $oldv"
check "binary in /usr/sbin reports $oldv" \
  test "$(/usr/sbin/tnw-ferrowatch -version)" = "tnw-ferrowatch $oldv"
check "unit installed" test -f /lib/systemd/system/tnw-ferrowatch.service
# Unconfigured, it would print events to the journal at the next boot.
check "unit not enabled until the operator sets the output" \
  test ! -e /etc/systemd/system/multi-user.target.wants/tnw-ferrowatch.service
check "service user made" sh -c "getent passwd _tnw-ferrowatch >/dev/null"
check "configuration is a conffile" \
  sh -c "dpkg-query -W -f='\${Conffiles}' tnw-ferrowatch | grep -q ' $conf '"
ls -l $conf
check "configuration owned by the service user, mode 0600" \
  test "$(owner_mode $conf)" = "_tnw-ferrowatch 600"
# The root's private network has only the loopback, which "auto" passes
# over: the check says so, and passes once the file names the loopback.
check "example configuration: -check-config names what auto saw" \
  sh -c "/usr/sbin/tnw-ferrowatch -config $conf -check-config -strict 2>&1 |
    grep -qF 'capture: no usable interfaces (requested [auto]; saw lo (loopback))'"
sed 's/interfaces: \[auto\]/interfaces: [lo]/' $conf > /tmp/on-lo.yaml
check "example configuration on the loopback passes -check-config -strict" \
  sh -c "/usr/sbin/tnw-ferrowatch -config /tmp/on-lo.yaml -check-config -strict | grep -q '^config OK'"
check "man page tnw-ferrowatch(8)" test -f /usr/share/man/man8/tnw-ferrowatch.8.gz
check "man page ferrowatch.yaml(5)" test -f /usr/share/man/man5/ferrowatch.yaml.5.gz
check "sysctl drop-in shipped as an example" \
  test -f /usr/share/doc/tnw-ferrowatch/examples/60-tnw-ferrowatch.conf
check "sysctl drop-in not applied" \
  sh -c '! ls /etc/sysctl.d/*ferrowatch* /usr/lib/sysctl.d/*ferrowatch* /lib/sysctl.d/*ferrowatch* 2>/dev/null | grep -q .'

echo "# the operator edits the configuration; the agent has spooled a batch"
echo "heartbeat_seconds: 17  # operator" >> $conf
mkdir -p $state/spool && echo '[{}]' > $state/spool/batch-1.json
before=$(md5sum < $conf)

echo "# upgrade to $newv (whose packaged configuration also changed)"
dpkg -i --force-confdef --force-confold "$new" || bad "dpkg -i $newv"
# The upgrade is the same build under a higher package version.
check "package upgraded to $newv" \
  test "$(dpkg-query -W -f='${Version}' tnw-ferrowatch)" = "$newv"
check "binary in place after the upgrade" \
  test "$(/usr/sbin/tnw-ferrowatch -version)" = "tnw-ferrowatch $oldv"
check "operator's configuration kept" test "$(md5sum < $conf)" = "$before"
check "new packaged configuration beside it" test -f $conf.dpkg-dist
check "configuration still owned by the service user, mode 0600" \
  test "$(owner_mode $conf)" = "_tnw-ferrowatch 600"
check "state kept over the upgrade" test -f $state/spool/batch-1.json

echo "# remove"
dpkg -r tnw-ferrowatch || bad "dpkg -r"
check "binary gone" test ! -e /usr/sbin/tnw-ferrowatch
check "unit gone" test ! -e /lib/systemd/system/tnw-ferrowatch.service
check "configuration kept" test "$(md5sum < $conf)" = "$before"
check "state directory kept" test -f $state/spool/batch-1.json

echo "# purge"
dpkg -P tnw-ferrowatch || bad "dpkg -P"
check "configuration gone" test ! -e $conf
check "configuration directory gone" test ! -e /etc/tarnwick
check "state directory gone" test ! -e $state
check "no statoverride left" sh -c '! dpkg-statoverride --list | grep -q ferrowatch'
check "unit no longer enabled" \
  test ! -e /etc/systemd/system/multi-user.target.wants/tnw-ferrowatch.service

exit $failed

#pragma once
// What the local address table needs from the parts of the driver built on it: the driver events and
// the server records.
//
// One driver-wide object with do-nothing defaults. The parts that come later replace a default by their
// real routine here; tests install an object of their own with setLocalAddressSeams while no address
// notification can arrive (before registering or after deregistering). Both routines are called after
// every change of the table, with no spin lock held, at PASSIVE_LEVEL, on the notification thread.
class LocalAddressSeams {
 public:
  virtual ~LocalAddressSeams() = default;

  // Tells every user-mode client that a local IPv4 address came or went (`OP_MBUS_UPDATE_IP`, no
  // payload). Default: nothing (no client reads events yet).
  virtual void postIpUpdate();

  // Lets the server records re-evaluate their location against the changed table
  // (`refreshServerLocation`). Default: nothing (there are no records yet).
  virtual void refreshServerLocation();
};

// The installed seams (the defaults unless a test installed its own).
LocalAddressSeams& localAddressSeams();
// Installs seams; null puts the defaults back. The object must outlive every notification that uses it.
void setLocalAddressSeams(LocalAddressSeams* seams);

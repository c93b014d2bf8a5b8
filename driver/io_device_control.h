#pragma once
// The control side's IO control requests (control_records.h has the codes and records).
//
// IoDeviceControl is the default queue's device-control callback: the host-controller stack takes its
// own codes first (UcxIoDeviceControl); everything else goes to mbusHandleDeviceControl, and a code
// that is not handled there completes with STATUS_INVALID_DEVICE_REQUEST.
//
// Requests run one at a time (the `uiActiveNum` count, polled every 20 ms). Client exit and abort-all
// first stop every bus without waiting for their turn, because ending the buses is what releases a
// claim, release, lock or unlock that hangs on a silent server (those wait at most 15 s in any case);
// then they take the turn like any request for the client table and the server records.
//
// Every length is checked before a field of the input is read; outputs never go beyond the request's
// system buffer. PASSIVE_LEVEL, on a dispatch thread; a request may block until its server answers.
#include "platform/kernel/wdf_queue.h"

void IoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode);

// The one-at-a-time turn of control requests: waits (polling every 20 ms) until no request is being
// handled. PASSIVE_LEVEL; never taken twice by one thread.
void enterControlTurn();
void leaveControlTurn();

// Handles and completes a request with one of the known codes: true. For any other code nothing is
// completed and the result is false. `queue` is not used (it may be null).
bool mbusHandleDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                             size_t inputBufferLength, ULONG ioControlCode);

// Reads "ComputerName" under ...\Control\ComputerName\ActiveComputerName and makes its ANSI text (at most
// 63 bytes) the local identifier; false (logged, identifier unchanged) when it cannot be read.
bool _getComputerNameAndSetLocalID();

// Arms the one-shot computer-name read for the next control request (load state; tests).
void armComputerNameRead();

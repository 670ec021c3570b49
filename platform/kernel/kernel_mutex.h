// What the platform checks about the kernel mutexes a thread holds (KMUTEX, see wdm.h).
//
// A kernel mutex belongs to the thread that acquired it. A thread that goes back to the platform
// still holding one (a dispatch or completion routine that returns, a thread of the machine that
// ends) leaves every later waiter waiting for ever: the places where control comes back ask how
// many acquisitions the calling thread holds, before and after.
#pragma once

namespace platform {

// Acquisitions of kernel mutexes the calling thread holds (a mutex acquired twice counts twice).
long KernelMutexAcquisitions();

}  // namespace platform

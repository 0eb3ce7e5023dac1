; A unit is metered once: naming the pass twice (or loading the plug-in twice into clang) adds no
; second add, XOR or commit.
; RUN: %opt -passes=kav-metering,kav-metering -S %s | FileCheck %s

; CHECK-LABEL: define i32 @f(
; CHECK:         add i64 %kav.fuel, 2
; CHECK-NEXT:    store i64 %{{.*}}, i64* @__thread_local_fuel_used
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         call void @__commit_tls()
; CHECK-NOT:     call void @__commit_tls()
; CHECK:         ret i32
define i32 @f(i32 %x) {
  %y = add i32 %x, 1
  ret i32 %y
}

; CHECK: !kav.metered = !{}

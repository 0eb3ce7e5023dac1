; Sanitizers run after the pass in clang's last optimisation step. The words and counters that
; metering touches are always valid, so its accesses carry !nosanitize and are not checked.
; RUN: %opt -passes=kav-metering,asan-module -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare noalias i8* @_Znwm(i64)

; CHECK-LABEL: define i32 @checked_load(
; CHECK:         load i64, i64* @__thread_local_fuel_used, align 8, !nosanitize
; CHECK-NOT:     call void @__asan_report_{{load8|store8}}
; CHECK:         call void @__asan_report_load4(
; CHECK-NOT:     call void @__asan_report_{{load8|store8}}
; CHECK:       {{^}}}
define i32 @checked_load(i32* %p) sanitize_address {
  %v = load i32, i32* %p
  ret i32 %v
}

; CHECK-LABEL: define i8* @allocates(
; CHECK:         atomicrmw add i64* @__curr_memory_usage, i64 8 monotonic, align 8, !nosanitize
; CHECK:         cmpxchg i64* @__max_memory_usage, {{.*}} !nosanitize
; CHECK-NOT:     call void @__asan_report
; CHECK:       {{^}}}
define i8* @allocates() sanitize_address {
  %p = call i8* @_Znwm(i64 8)
  ret i8* %p
}

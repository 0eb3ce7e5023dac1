; A function that opts out through clang's profiling opt-out (which clang keeps on destructors, unlike
; annotations) is not metered, and what it calls of this unit runs as an unmetered copy; metered
; callers keep the metered original. Calls into other units stay as they are.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s
; RUN: %opt -passes=kav-unmetered-out-of-line -S %s | FileCheck %s --check-prefix=MARK

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

$helper = comdat any

@table = global i64 0

declare void @_ZdlPvm(i8*, i64)
declare i64 @elsewhere(i64)

; MARK-LABEL: define void @_ZN5ErrorD2Ev(
; MARK-SAME:    #[[NOINLINE:[0-9]+]]
; CHECK-LABEL: define void @_ZN5ErrorD2Ev(
; CHECK-NOT:     __thread_local
; CHECK-NOT:     _memory_usage
; CHECK:         call i64 @helper.unmetered(i64 1)
; CHECK-NEXT:    call i64 @elsewhere(i64 2)
; CHECK-NEXT:    call void @_ZdlPvm(i8* %p, i64 8)
; CHECK-NOT:     __commit_tls
; CHECK:         ret void
define void @_ZN5ErrorD2Ev(i8* %p) noprofile {
  %a = call i64 @helper(i64 1)
  %b = call i64 @elsewhere(i64 2)
  call void @_ZdlPvm(i8* %p, i64 8)
  ret void
}

; CHECK-LABEL: define i64 @metered_user(
; CHECK:         @__thread_local_fuel_used
; CHECK:         call i64 @helper(i64 %x)
; CHECK:         call void @__commit_tls()
define i64 @metered_user(i64 %x) {
  %y = call i64 @helper(i64 %x)
  %z = add i64 %y, 1
  ret i64 %z
}

; CHECK-LABEL: define internal i64 @helper(
; CHECK:         @__thread_local_fuel_used
; CHECK:         call i64 @helper_inner(
; CHECK:         call void @__commit_tls()
define linkonce_odr i64 @helper(i64 %x) comdat {
  %y = mul i64 %x, 3
  %z = call i64 @helper_inner(i64 %y)
  ret i64 %z
}

; CHECK-LABEL: define internal i64 @helper_inner(
; CHECK:         @__thread_local_fuel_used
define internal i64 @helper_inner(i64 %x) {
  %y = add i64 %x, 7
  store i64 %y, i64* @table
  ret i64 %y
}

; The copies, followed through the helper's own call.
; CHECK-LABEL: define internal i64 @helper.unmetered(
; CHECK-NOT:     __thread_local
; CHECK:         call i64 @helper_inner.unmetered(
; CHECK-NOT:     __commit_tls
; CHECK:         ret i64

; CHECK-LABEL: define internal i64 @helper_inner.unmetered(
; CHECK-NOT:     __thread_local
; CHECK-NOT:     __commit_tls
; CHECK:         ret i64

; MARK: attributes #[[NOINLINE]] = { noinline noprofile }

; Heap sizes that overflowed are the runtime's capacity-overflow fault: the standard library's
; reports of them are replaced, and a throwing operator new checks its size first. An invoked request
; or report invokes the fault with the same handler.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@.str = private constant [16 x i8] c"vector::reserve\00"

declare noalias i8* @_Znam(i64)
declare noalias i8* @_ZnamRKSt9nothrow_t(i64, i8*)
declare void @_ZSt20__throw_length_errorPKc(i8*)
declare void @_ZSt28__throw_bad_array_new_lengthv()
declare void @__cxa_throw_bad_array_new_length()
declare void @cleanup()
declare i32 @__gxx_personality_v0(...)

; CHECK-LABEL: define void @reports(
; CHECK:         call void @__kav_capacity_overflow()
; CHECK-NEXT:    unreachable
; CHECK:         call void @__kav_capacity_overflow()
; CHECK-NEXT:    unreachable
; CHECK:         call void @__kav_capacity_overflow()
; CHECK-NEXT:    unreachable
; CHECK-NOT:     __throw
define void @reports(i1 %a, i1 %b) {
  br i1 %a, label %length, label %next
length:
  call void @_ZSt20__throw_length_errorPKc(i8* getelementptr ([16 x i8], [16 x i8]* @.str, i64 0, i64 0))
  unreachable
next:
  br i1 %b, label %array, label %cxa
array:
  call void @_ZSt28__throw_bad_array_new_lengthv()
  unreachable
cxa:
  call void @__cxa_throw_bad_array_new_length()
  unreachable
}

; CHECK-LABEL: define void @invoked_report(
; CHECK:         invoke void @__kav_capacity_overflow()
; CHECK-NEXT:    to label %never unwind label %lpad
define void @invoked_report() personality i32 (...)* @__gxx_personality_v0 {
entry:
  invoke void @_ZSt20__throw_length_errorPKc(i8* null) to label %never unwind label %lpad
never:
  unreachable
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  call void @cleanup()
  resume { i8*, i32 } %lp
}

; A size negative as a signed value faults before anything is counted or requested.
; CHECK-LABEL: define i8* @checked(
; CHECK:         [[NEG:%.*]] = icmp slt i64 %n, 0
; CHECK-NEXT:    br i1 [[NEG]], label %[[FAULT:.*]], label %[[GO:.*]]
; CHECK:       [[FAULT]]:
; CHECK-NEXT:    call void @__kav_capacity_overflow()
; CHECK-NEXT:    unreachable
; CHECK:       [[GO]]:
; CHECK:         atomicrmw add i64* @__curr_memory_usage, i64 %n monotonic
; CHECK:         call i8* @_Znam(i64 %n)
define i8* @checked(i64 %n) {
  %p = call i8* @_Znam(i64 %n)
  ret i8* %p
}

; An invoked request: the fault unwinds into the request's handler, whose PHI gains the fault's block
; with the value it had from the request's.
; CHECK-LABEL: define i8* @checked_invoke(
; CHECK:         br i1 %{{.*}}, label %[[FAULT:[0-9]+]], label %{{.*}}
; CHECK:       [[FAULT]]:
; CHECK-NEXT:    invoke void @__kav_capacity_overflow()
; CHECK-NEXT:    to label %[[DEAD:.*]] unwind label %lpad
; CHECK:         %p = invoke i8* @_Znam(i64 %n)
; CHECK-NEXT:    to label %ok unwind label %lpad
; CHECK:       lpad:
; CHECK-NEXT:    %from = phi i32 [ 1, %{{[0-9]+}} ], [ 1, %[[FAULT]] ]
; CHECK:       [[DEAD]]:
; CHECK-NEXT:    unreachable
define i8* @checked_invoke(i64 %n) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %p = invoke i8* @_Znam(i64 %n) to label %ok unwind label %lpad
ok:
  ret i8* %p
lpad:
  %from = phi i32 [ 1, %entry ]
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; A constant size needs no check unless it is itself too large; the nothrow form reports failure by
; returning null and is never checked.
; CHECK-LABEL: define void @constants(
; CHECK-NOT:     icmp slt
; CHECK:         call void @__kav_capacity_overflow()
; CHECK-NEXT:    unreachable
; CHECK:         call i8* @_Znam(i64 -1)
; CHECK-NOT:     __kav_capacity_overflow
; CHECK:         ret void
define void @constants(i64 %n) {
  %small = call i8* @_Znam(i64 64)
  %huge = call i8* @_Znam(i64 -1)
  %quiet = call i8* @_ZnamRKSt9nothrow_t(i64 %n, i8* null)
  ret void
}

; CHECK: declare void @__kav_capacity_overflow() #[[NORETURN:[0-9]+]]
; CHECK: attributes #[[NORETURN]] = { noreturn }

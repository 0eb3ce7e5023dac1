; The plug-in places its passes in the standard pipelines: functions that opt out of metering are kept
; out of line before the inliner runs, and metering runs last, at -O0 as at -O2.
; RUN: %opt -passes='default<O2>' -S %s | FileCheck %s
; RUN: %opt -passes='default<O0>' -S %s | FileCheck %s
; RUN: %opt -passes=kav-unmetered-out-of-line -S %s | FileCheck %s --check-prefix=MARK

@.opt_out = private constant [14 x i8] c"kav_unmetered\00", section "llvm.metadata"
@llvm.global.annotations = appending global [2 x { i8*, i8*, i8*, i32, i8* }] [
  { i8*, i8*, i8*, i32, i8* } { i8* bitcast (i32 (i32)* @device_op to i8*), i8* getelementptr ([14 x i8], [14 x i8]* @.opt_out, i32 0, i32 0), i8* null, i32 0, i8* null },
  { i8*, i8*, i8*, i32, i8* } { i8* bitcast (i32 (i32)* @must_inline to i8*), i8* getelementptr ([14 x i8], [14 x i8]* @.opt_out, i32 0, i32 0), i8* null, i32 0, i8* null }], section "llvm.metadata"

; MARK-LABEL: define i32 @device_op(
; MARK-SAME:    #[[NOINLINE:[0-9]+]]
; CHECK-LABEL: define {{.*}}i32 @device_op(
; CHECK-NOT:     __thread_local
; CHECK:         ret i32
define i32 @device_op(i32 %x) {
  %y = mul i32 %x, 3
  %z = add i32 %y, 1
  ret i32 %z
}

; An opted-out function that must be inlined stays inlinable (noinline would contradict alwaysinline).
; MARK-LABEL: define i32 @must_inline(
; MARK-SAME:    #[[ALWAYS:[0-9]+]]
define i32 @must_inline(i32 %x) alwaysinline {
  %y = add i32 %x, 2
  ret i32 %y
}

; The small unmetered callee is still called, not inlined into the metered caller.
; CHECK-LABEL: define {{.*}}i32 @buffer_op(
; CHECK:         @__thread_local_fuel_used
; CHECK:         call {{.*}}i32 @device_op(
; CHECK:         call {{.*}}i32 @device_op(
; CHECK-NOT:     @must_inline
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    ret i32
define i32 @buffer_op(i32 %x) {
  %a = call i32 @device_op(i32 %x)
  %x1 = add i32 %x, 1
  %b = call i32 @device_op(i32 %x1)
  %c = call i32 @must_inline(i32 %b)
  %s = add i32 %a, %c
  ret i32 %s
}

; MARK-DAG: attributes #[[NOINLINE]] = { noinline }
; MARK-DAG: attributes #[[ALWAYS]] = { alwaysinline }

; What the pass leaves alone: functions annotated "kav_unmetered", the runtime's own routines,
; declarations and available_externally bodies. Annotations other than the opt-out do not count.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@.opt_out = private constant [14 x i8] c"kav_unmetered\00", section "llvm.metadata"
@.other = private constant [6 x i8] c"other\00", section "llvm.metadata"
@llvm.global.annotations = appending global [2 x { i8*, i8*, i8*, i32, i8* }] [
  { i8*, i8*, i8*, i32, i8* } { i8* bitcast (i32 (i32)* @device_op to i8*), i8* getelementptr ([14 x i8], [14 x i8]* @.opt_out, i32 0, i32 0), i8* null, i32 0, i8* null },
  { i8*, i8*, i8*, i32, i8* } { i8* bitcast (i32 (i32)* @annotated_otherwise to i8*), i8* getelementptr ([6 x i8], [6 x i8]* @.other, i32 0, i32 0), i8* null, i32 0, i8* null }], section "llvm.metadata"

declare noalias i8* @malloc(i64)

; The words are initial-exec thread-locals defined by the runtime.
; CHECK: @__thread_local_fuel_used = external thread_local(initialexec) global i64, align 8
; CHECK: @__thread_local_runtime_signature = external thread_local(initialexec) global i64, align 8

; An opted-out function is not metered, but it may call metered code, so attributes inferred before
; metering are removed from it and from the calls that reach it, as from metered ones.
; CHECK-LABEL: define i32 @device_op(
; CHECK-SAME:    #[[OPTED_OUT:[0-9]+]] {
; CHECK-NOT:     __thread_local
; CHECK-NOT:     __commit_tls
; CHECK-NOT:     _memory_usage
; CHECK:         ret i32
define i32 @device_op(i32 %x) #0 {
  %p = call i8* @malloc(i64 8)
  %y = add i32 %x, 1
  ret i32 %y
}

; CHECK-LABEL: define i32 @annotated_otherwise(
; CHECK:         @__thread_local_fuel_used
; CHECK:         call void @__commit_tls()
define i32 @annotated_otherwise(i32 %x) {
  %y = add i32 %x, 1
  ret i32 %y
}

; Metered code calling an unmetered function keeps metering itself.
; CHECK-LABEL: define i32 @mixed(
; CHECK:         @__thread_local_fuel_used
; CHECK:         call i32 @device_op(i32 %y) #[[OPTED_OUT]]
; CHECK:         call void @__commit_tls()
define i32 @mixed(i32 %x) {
  %y = add i32 %x, 2
  %z = call i32 @device_op(i32 %y) #1
  ret i32 %z
}

; CHECK-LABEL: define void @__commit_tls(
; CHECK-NOT:     __thread_local
; CHECK:         ret void
define void @__commit_tls() {
  %f = add i64 0, 1
  ret void
}

; CHECK-LABEL: define void @__check_fuel(
; CHECK-NOT:     __thread_local
; CHECK-NOT:     __commit_tls
; CHECK:         ret void
define void @__check_fuel(i64 %amount) {
  %a = add i64 %amount, 1
  ret void
}

; CHECK-LABEL: define available_externally i32 @elsewhere(
; CHECK-NOT:     __thread_local
; CHECK:         ret i32
define available_externally i32 @elsewhere(i32 %x) {
  %y = add i32 %x, 4
  ret i32 %y
}

; CHECK: attributes #[[OPTED_OUT]] = { nounwind }
attributes #0 = { nounwind readnone willreturn nosync }
attributes #1 = { nounwind readnone willreturn }

; A unit whose every definition opts out is not instrumented, and nothing is declared for metering,
; but its functions may still call metered code, so stale attributes go from them and their calls.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@.opt_out = private constant [14 x i8] c"kav_unmetered\00", section "llvm.metadata"
@llvm.global.annotations = appending global [1 x { i8*, i8*, i8*, i32, i8* }] [
  { i8*, i8*, i8*, i32, i8* } { i8* bitcast (i32 (i32)* @device_op to i8*), i8* getelementptr ([14 x i8], [14 x i8]* @.opt_out, i32 0, i32 0), i8* null, i32 0, i8* null }], section "llvm.metadata"

; CHECK-NOT: __thread_local
; CHECK-NOT: __commit_tls
; CHECK-LABEL: define i32 @device_op(
; CHECK-SAME:    #[[ATTRS:[0-9]+]] {
; CHECK:         %y = call i32 @metered_elsewhere(i32 %x) #[[ATTRS]]
define i32 @device_op(i32 %x) #0 {
  %y = call i32 @metered_elsewhere(i32 %x) #0
  ret i32 %y
}

declare i32 @metered_elsewhere(i32)

; CHECK-NOT: __commit_tls
; CHECK: attributes #[[ATTRS]] = { nounwind }
attributes #0 = { nounwind readnone willreturn nosync }

; The unit's initialisers run before anything may be metered: each runs as an unmetered copy that the
; initialiser list names, with what it calls of this unit and the exit handler it registers (a
; global's destructor) copied too. Metered callers of the same functions keep the originals, and
; originals that only the initialisers used are dropped.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s --check-prefix=GONE

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@table = global i64 0
@__dso_handle = external hidden global i8

; CHECK: @llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @_GLOBAL__sub_I_unit.unmetered, i8* null }]
@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @_GLOBAL__sub_I_unit, i8* null }]

declare i32 @__cxa_atexit(void (i8*)*, i8*, i8*)

; CHECK-LABEL: define i64 @build(
; CHECK:         @__thread_local_fuel_used
define i64 @build(i64 %x) {
  %y = mul i64 %x, 3
  store i64 %y, i64* @table
  ret i64 %y
}

; CHECK-LABEL: define void @table_release(
; CHECK:         @__thread_local_fuel_used
define void @table_release(i8* %p) {
  store i64 0, i64* @table
  ret void
}

define internal void @__cxx_global_var_init() {
  %v = call i64 @build(i64 4)
  %r = call i32 @__cxa_atexit(void (i8*)* @table_release, i8* null, i8* @__dso_handle)
  ret void
}

define internal void @_GLOBAL__sub_I_unit() {
  call void @__cxx_global_var_init()
  ret void
}

; GONE-NOT: @__cxx_global_var_init(
; GONE-NOT: @_GLOBAL__sub_I_unit(

; CHECK-LABEL: define internal void @_GLOBAL__sub_I_unit.unmetered(
; CHECK-NEXT:    call void @__cxx_global_var_init.unmetered()
; CHECK-NEXT:    ret void

; CHECK-LABEL: define internal void @__cxx_global_var_init.unmetered(
; CHECK-NOT:     __thread_local
; CHECK:         call i64 @build.unmetered(i64 4)
; CHECK-NEXT:    call i32 @__cxa_atexit(void (i8*)* @table_release.unmetered,
; CHECK-NOT:     __commit_tls
; CHECK:         ret void

; CHECK-LABEL: define internal i64 @build.unmetered(
; CHECK-NOT:     __thread_local
; CHECK:         ret i64

; CHECK-LABEL: define internal void @table_release.unmetered(
; CHECK-NOT:     __thread_local
; CHECK-NOT:     __commit_tls
; CHECK:         ret void

; linkonce_odr definitions of a metered unit become internal and leave their comdat, so that the
; linker cannot pick an unmetered copy from another unit. weak_odr and external definitions stay.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

$inline_fn = comdat any
$_ZN1SC5Ev = comdat any
$explicit_instance = comdat any
$_ZZ6statics1x = comdat any
$with_table = comdat any

; CHECK-DAG: @_ZZ6statics1x = linkonce_odr global i32 0, comdat
@_ZZ6statics1x = linkonce_odr global i32 0, comdat

; CHECK-DAG: define internal i32 @inline_fn(i32 %x) {
define linkonce_odr i32 @inline_fn(i32 %x) comdat {
  %y = add i32 %x, 1
  ret i32 %y
}

; A constructor pair sharing a comdat through an alias: both go local together.
; CHECK-DAG: @_ZN1SC1Ev = internal unnamed_addr alias void (i8*), void (i8*)* @_ZN1SC2Ev
; CHECK-DAG: define internal void @_ZN1SC2Ev(i8* %this) unnamed_addr {
@_ZN1SC1Ev = linkonce_odr unnamed_addr alias void (i8*), void (i8*)* @_ZN1SC2Ev
define linkonce_odr void @_ZN1SC2Ev(i8* %this) unnamed_addr comdat($_ZN1SC5Ev) {
  store i8 0, i8* %this
  ret void
}

; A local object in the group of an internalised function leaves the group with it: the linker may drop
; the group in favour of another unit's while the internal function, which uses the object, stays.
; CHECK-DAG: @with_table.table = internal constant [2 x i32] [i32 1, i32 2]{{$}}
; CHECK-DAG: define internal i32 @with_table(i64 %i) {
@with_table.table = internal constant [2 x i32] [i32 1, i32 2], comdat($with_table)
define linkonce_odr i32 @with_table(i64 %i) comdat {
  %p = getelementptr [2 x i32], [2 x i32]* @with_table.table, i64 0, i64 %i
  %v = load i32, i32* %p
  ret i32 %v
}

; CHECK-DAG: define weak_odr i32 @explicit_instance(i32 %x) comdat {
define weak_odr i32 @explicit_instance(i32 %x) comdat {
  %y = add i32 %x, 2
  ret i32 %y
}

; CHECK-DAG: define linkonce_odr hidden i32 @opted_out(i32 %x) {
@.str = private constant [14 x i8] c"kav_unmetered\00", section "llvm.metadata"
@llvm.global.annotations = appending global [1 x { i8*, i8*, i8*, i32, i8* }] [{ i8*, i8*, i8*, i32, i8* } { i8* bitcast (i32 (i32)* @opted_out to i8*), i8* getelementptr ([14 x i8], [14 x i8]* @.str, i32 0, i32 0), i8* null, i32 0, i8* null }], section "llvm.metadata"
define linkonce_odr hidden i32 @opted_out(i32 %x) {
  %y = add i32 %x, 3
  ret i32 %y
}

; CHECK-DAG: define i32 @user(i32 %x) {
define i32 @user(i32 %x) {
  %a = call i32 @inline_fn(i32 %x)
  %b = call i32 @explicit_instance(i32 %a)
  %v = load i32, i32* @_ZZ6statics1x
  %c = add i32 %b, %v
  ret i32 %c
}

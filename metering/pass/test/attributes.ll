; Metering makes functions read and write the thread-local words and call __commit_tls, so attributes
; that claim otherwise are removed from metered functions, from declarations that may be metered in
; another unit and from the call sites that reach them. Library functions and intrinsics keep theirs.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

; CHECK-LABEL: define i32 @pure_leaf(
; CHECK-SAME:    #[[STRIPPED:[0-9]+]] {
define i32 @pure_leaf(i32 %x) #0 {
  %y = mul i32 %x, %x
  ret i32 %y
}

; CHECK-LABEL: define i32 @caller(
; CHECK:         %a = call i32 @pure_leaf(i32 %x) #[[SITE:[0-9]+]]
; CHECK:         %b = call i32 @elsewhere(i32 %a) #[[SITE]]
; CHECK:         %c = call i64 @strlen(i8* %s) #[[KEPT:[0-9]+]]
; CHECK:         %d = call i32 %fp(i32 %b) #[[SITE]]
; CHECK:         call void @llvm.memset.p0i8.i64({{.*}}) #[[KEPT_INTRINSIC:[0-9]+]]
define i32 @caller(i32 %x, i8* %s, i32 (i32)* %fp, i8* %buf) {
  %a = call i32 @pure_leaf(i32 %x) #1
  %b = call i32 @elsewhere(i32 %a) #1
  %c = call i64 @strlen(i8* %s) #2
  %d = call i32 %fp(i32 %b) #1
  call void @llvm.memset.p0i8.i64(i8* %buf, i8 0, i64 4, i1 false) #3
  ret i32 %d
}

; CHECK: declare i32 @elsewhere(i32) #[[STRIPPED]]
declare i32 @elsewhere(i32) #0
; CHECK: declare i64 @strlen(i8*) #[[KEPT]]
declare i64 @strlen(i8*) #2
declare void @llvm.memset.p0i8.i64(i8*, i8, i64, i1) #3

; CHECK-DAG: attributes #[[STRIPPED]] = { nounwind uwtable }
; CHECK-DAG: attributes #[[SITE]] = { nounwind }
; CHECK-DAG: attributes #[[KEPT]] = { nounwind readonly willreturn }
; CHECK-DAG: attributes #[[KEPT_INTRINSIC]] = { argmemonly nofree nounwind willreturn writeonly }
attributes #0 = { nounwind readnone willreturn nosync nofree norecurse speculatable uwtable }
attributes #1 = { nounwind readnone willreturn nosync }
attributes #2 = { nounwind readonly willreturn }
attributes #3 = { argmemonly nofree nounwind willreturn writeonly }

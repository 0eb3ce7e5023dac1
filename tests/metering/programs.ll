; Small programs with a known cost. Each block's weight (instructions other than PHIs) is noted beside
; it; programs_test.cpp derives the fuel and the signature of a run from these weights and
; from the blocks that the run passes through. Compiled by clang at -O0 with the metering plug-in.

; block 0: 4
define i64 @prog_straight(i64 %x) {
  %a = add i64 %x, 1
  %b = mul i64 %a, 3
  %c = xor i64 %b, 5
  ret i64 %c
}

define i64 @prog_branch(i64 %x) {
entry:                 ; block 0: 2
  %z = icmp eq i64 %x, 0
  br i1 %z, label %zero, label %other
zero:                  ; block 1: 1
  br label %join
other:                 ; block 2: 2
  %m = mul i64 %x, 7
  br label %join
join:                  ; block 3: 2 (the PHI does not count)
  %r = phi i64 [ 1, %zero ], [ %m, %other ]
  %s = add i64 %r, 1
  ret i64 %s
}

define i64 @prog_loop(i64 %n) {
entry:                 ; block 0: 1
  br label %head
head:                  ; block 1: 2, runs n + 1 times
  %i = phi i64 [ 0, %entry ], [ %i1, %body ]
  %acc = phi i64 [ 0, %entry ], [ %acc1, %body ]
  %done = icmp eq i64 %i, %n
  br i1 %done, label %exit, label %body
body:                  ; block 2: 3, runs n times
  %acc1 = add i64 %acc, %i
  %i1 = add i64 %i, 1
  br label %head
exit:                  ; block 3: 1
  ret i64 %acc
}

; block 0: 4, plus two runs of prog_straight
define i64 @prog_calls(i64 %x) {
  %a = call i64 @prog_straight(i64 %x)
  %b = call i64 @prog_straight(i64 %a)
  %c = add i64 %a, %b
  ret i64 %c
}

; block 0 only forwards a call: weight 0, no metering
define i64 @prog_forward(i64 %x) {
  %r = call i64 @prog_straight(i64 %x)
  ret i64 %r
}

define i64 @prog_countdown(i64 %n) {
entry:                 ; block 0: 2, runs n + 1 times
  %z = icmp eq i64 %n, 0
  br i1 %z, label %base, label %rec
base:                  ; block 1: 1
  ret i64 0
rec:                   ; block 2: 4, runs n times
  %m = sub i64 %n, 1
  %r = call i64 @prog_countdown(i64 %m)
  %s = add i64 %r, %n
  ret i64 %s
}

define i64 @prog_tail_chain(i64 %n) {
entry:                 ; block 0: 2, runs n + 1 times
  %z = icmp eq i64 %n, 0
  br i1 %z, label %done, label %again
done:                  ; block 1: 1
  ret i64 7
again:                 ; block 2: 3, runs n times
  %m = sub i64 %n, 1
  %r = tail call i64 @prog_tail_chain(i64 %m)
  ret i64 %r
}

define i64 @prog_switch(i64 %x) {
entry:                 ; block 0: 1
  switch i64 %x, label %other [ i64 0, label %zero
                                i64 1, label %one ]
zero:                  ; block 1: 1
  ret i64 10
one:                   ; block 2: 2
  %y = add i64 %x, 5
  ret i64 %y
other:                 ; block 3: 3
  %p = mul i64 %x, %x
  %q = add i64 %p, 1
  ret i64 %q
}

; A clean-up that runs while an exception unwinds, then resumes it: metered, but it never commits.
@prog_sink = global i32 0
declare void @metering_test_throw()
declare i32 @__gxx_personality_v0(...)

define void @prog_cleanup() personality i32 (...)* @__gxx_personality_v0 {
entry:                 ; block 0: 0, it and block 1 only forward the call
  invoke void @metering_test_throw() to label %ok unwind label %lpad
ok:                    ; block 1: 0
  ret void
lpad:                  ; block 2: 5
  %lp = landingpad { i8*, i32 } cleanup
  %sel = extractvalue { i8*, i32 } %lp, 1
  %v = add i32 %sel, 1
  store volatile i32 %v, i32* @prog_sink
  resume { i8*, i32 } %lp
}

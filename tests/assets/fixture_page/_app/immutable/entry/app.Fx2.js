export const nodes = [() => import("../nodes/0.Fx4.js")];

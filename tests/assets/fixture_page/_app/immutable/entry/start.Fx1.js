export { start } from "../chunks/kit.Fx3.js";
